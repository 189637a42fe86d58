# The directory generator for the benchmarks, and the timing of a bare
# search over the directory it makes.
add_executable(gen_persons ${CMAKE_CURRENT_LIST_DIR}/gen_persons.cpp)
add_executable(search_bench ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE nnotes)
# names' yardstick: the same cache straight from a SQLite directory file.
if(NOT WIN32)
  add_executable(names_floor ${CMAKE_CURRENT_LIST_DIR}/names_floor.cpp)
  target_link_libraries(names_floor PRIVATE PkgConfig::SQLITE3)
endif()
