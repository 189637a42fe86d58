# find_package(nnotes): the directory engine libnnotes as the imported
# target nnotes::nnotes, with the include folder of nnotes.h and
# nnotes_admin.h.  It needs no other package: SQLite is the shared
# library's own, and libpq its PostgreSQL module's, loaded at run time.
include(${CMAKE_CURRENT_LIST_DIR}/nnotesTargets.cmake)
