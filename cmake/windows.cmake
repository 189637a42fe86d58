# The Windows build (see cmake/i686-w64-mingw32.cmake): the tools, the
# reference monitor and their tests, run under Wine when cross-built.
#
# The directory engine (nnotes.dll) and dirctl are not built for Windows yet.
# The tools bind nnotes.dll by ordinal through the import library made here
# from nnotes/nnotes.def, and their tests run them against the scripted
# double, which exports the same ordinals.
message(STATUS "Windows build: nnotes.dll (the directory engine), dirctl and the end-to-end "
  "tests that need them are not built for Windows yet; names and setsso are tested against "
  "the scripted double")
if(SSODIR_SANITIZE)
  message(FATAL_ERROR "SSODIR_SANITIZE is for the POSIX build: mingw-w64 has no sanitizers")
endif()
set(SSODIR_BENCH OFF CACHE BOOL "The benchmarks need the engine; not on Windows" FORCE)

# Wine runs what the build makes: the test discovery at build time and ctest.
# Each build folder has a Wine prefix of its own, so its named objects and
# settings meet no other build's.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_PROGRAM wine REQUIRED)
  set(SSODIR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run CONTENT "#!/bin/sh
# Runs a program of this build under Wine, in the build's own prefix.
WINEPREFIX='${SSODIR_WINEPREFIX}'
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
exec '${WINE_PROGRAM}' \"$@\"
" @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# The import library of nnotes.dll: every operation imported by ordinal.
find_program(SSODIR_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${MINGW_PREFIX}-dlltool dlltool REQUIRED)
set(NNOTES_DEF ${PROJECT_SOURCE_DIR}/nnotes/nnotes.def)
set(NNOTES_IMPORT_LIB ${CMAKE_BINARY_DIR}/nnotes/libnnotes.dll.a)
add_custom_command(OUTPUT ${NNOTES_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/nnotes
  COMMAND ${SSODIR_DLLTOOL} --input-def ${NNOTES_DEF} --dllname nnotes.dll
    --output-lib ${NNOTES_IMPORT_LIB}
  DEPENDS ${NNOTES_DEF}
  COMMENT "Import library of nnotes.dll, by ordinal")
add_custom_target(nnotes_imports DEPENDS ${NNOTES_IMPORT_LIB})
add_library(nnotes INTERFACE)
target_include_directories(nnotes INTERFACE ${PROJECT_SOURCE_DIR}/shared)
target_link_libraries(nnotes INTERFACE ${NNOTES_IMPORT_LIB})
add_dependencies(nnotes nnotes_imports)

# GoogleTest from Debian's sources (package googletest), built with the
# cross compiler and without the project's warning options.
function(ssodir_add_googletest)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()
if(SSODIR_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "The Windows tests need GoogleTest's sources: apt-get install googletest")
  endif()
  get_directory_property(ssodir_options COMPILE_OPTIONS)
  ssodir_add_googletest()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${ssodir_options}")
  foreach(lib gtest gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # find_package(GTest) then finds these targets instead of searching.
  file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake
    "# GoogleTest is built in this tree (cmake/windows.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)
endif()
