# find_package(nnotes): the directory engine libnnotes as the imported
# target nnotes::nnotes, with the include folder of nnotes.h and
# nnotes_admin.h.  It needs no other package: SQLite and libpq are the
# shared library's own.
include(${CMAKE_CURRENT_LIST_DIR}/nnotesTargets.cmake)
