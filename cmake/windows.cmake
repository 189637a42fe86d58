# The Windows build (see cmake/i686-w64-mingw32.cmake): the tools, the
# directory engine nnotes.dll, dirctl, the reference monitor and their
# tests, run under Wine when cross-built.
#
# Programs bind nnotes.dll by ordinal through the import library made here
# from nnotes/nnotes.def (target nnotes); the DLL itself is nnotes_dll
# (nnotes/CMakeLists.txt).  The tools' tests run them against the scripted
# double too, which exports the same ordinals.
if(SSODIR_SANITIZE)
  message(FATAL_ERROR "SSODIR_SANITIZE is for the POSIX build: mingw-w64 has no sanitizers")
endif()
set(SSODIR_BENCH OFF CACHE BOOL "The benchmarks need the engine; not on Windows" FORCE)
# Windows files have no place on the machine that cross-builds them: without
# a prefix of its own, cmake --install puts them in the build folder's
# install/ (packaging/windows/), not in /usr/local.
if(CMAKE_CROSSCOMPILING AND CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH "Install folder" FORCE)
endif()

# Wine runs what the build makes: the test discovery at build time and ctest.
# Each build folder has a Wine prefix of its own, so its named objects and
# settings meet no other build's.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_PROGRAM wine REQUIRED)
  set(SSODIR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run CONTENT "#!/bin/sh
# Runs a program of this build under Wine, in the build's own prefix, in
# the code page of a Western European Windows (1252, from the locale), so
# that only the programs' manifest makes them UTF-8.  SSODIR_WINE_LANG
# gives another locale (ja_JP.UTF-8: code page 932).
WINEPREFIX='${SSODIR_WINEPREFIX}'
LANG=\${SSODIR_WINE_LANG:-de_DE.UTF-8}
WINEDEBUG=-all
WINEDLLOVERRIDES='mscoree,mshtml='
# nnotes.dll for the programs of this build that have none beside them
# (the copies beside the double have the double): Wine adds WINEPATH to PATH.
WINEPATH='${CMAKE_BINARY_DIR}/nnotes'
export WINEPREFIX LANG WINEDEBUG WINEDLLOVERRIDES WINEPATH
exec '${WINE_PROGRAM}' \"$@\"
" @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# The import library of nnotes.dll: every operation imported by ordinal.
find_program(SSODIR_DLLTOOL NAMES ${CMAKE_DLLTOOL} ${MINGW_PREFIX}-dlltool dlltool REQUIRED)
set(NNOTES_DEF ${PROJECT_SOURCE_DIR}/nnotes/nnotes.def)
set(NNOTES_IMPORT_LIB ${CMAKE_BINARY_DIR}/imports/libnnotes.dll.a)
add_custom_command(OUTPUT ${NNOTES_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/imports
  COMMAND ${SSODIR_DLLTOOL} --input-def ${NNOTES_DEF} --dllname nnotes.dll
    --output-lib ${NNOTES_IMPORT_LIB}
  DEPENDS ${NNOTES_DEF}
  COMMENT "Import library of nnotes.dll, by ordinal")
add_custom_target(nnotes_imports DEPENDS ${NNOTES_IMPORT_LIB})
add_library(nnotes INTERFACE)
target_include_directories(nnotes INTERFACE ${NNOTES_INCLUDE_DIR})
target_link_libraries(nnotes INTERFACE ${NNOTES_IMPORT_LIB})
add_dependencies(nnotes nnotes_imports)

# SQLite for nnotes.dll: Debian builds none for mingw, so the amalgamation
# (sqlite3.c, sqlite3.h) is made at build time with tclsh from Debian's own
# sqlite3 source package, which scripts/test-win32.sh unpacks into
# build-win32/sqlite3-source (apt-get source sqlite3), and compiled with the
# options of Debian's libsqlite3, so that the engine meets the same SQLite on
# both platforms.  Neither the sources nor the amalgamation are committed.
set(SQLITE_SOURCE_DIR "" CACHE PATH "Debian's sqlite3 source tree (apt-get source sqlite3)")
if(NOT SQLITE_SOURCE_DIR)
  file(GLOB sqlite_trees ${CMAKE_BINARY_DIR}/sqlite3-source/sqlite3-*/configure)
  if(sqlite_trees)
    list(GET sqlite_trees 0 sqlite_configure)
    get_filename_component(sqlite_tree ${sqlite_configure} DIRECTORY)
    set(SQLITE_SOURCE_DIR ${sqlite_tree} CACHE PATH "" FORCE)
  endif()
endif()
if(NOT EXISTS ${SQLITE_SOURCE_DIR}/configure OR NOT EXISTS ${SQLITE_SOURCE_DIR}/tool/mksqlite3c.tcl)
  message(FATAL_ERROR "nnotes.dll needs SQLite's sources: bash scripts/test-win32.sh fetches "
    "them, or run 'apt-get source sqlite3' (with a deb-src entry) in "
    "${CMAKE_BINARY_DIR}/sqlite3-source, or give -DSQLITE_SOURCE_DIR=the tree")
endif()
find_program(SSODIR_TCLSH NAMES tclsh tclsh8.6 REQUIRED)
find_program(SSODIR_MAKE NAMES make gmake REQUIRED)
set(SQLITE_AMALGAMATION_DIR ${CMAKE_BINARY_DIR}/sqlite3)
add_custom_command(
  OUTPUT ${SQLITE_AMALGAMATION_DIR}/sqlite3.c ${SQLITE_AMALGAMATION_DIR}/sqlite3.h
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SQLITE_AMALGAMATION_DIR}/work
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SQLITE_AMALGAMATION_DIR}/work
  # Configured for the build machine: only its generators run there.  The
  # output goes to work/make.log, shown when a step fails.
  COMMAND ${CMAKE_COMMAND} -E chdir ${SQLITE_AMALGAMATION_DIR}/work sh -c
    "{ env -u CC -u CFLAGS -u CPPFLAGS -u LDFLAGS sh '${SQLITE_SOURCE_DIR}/configure' --disable-tcl TCLSH_CMD='${SSODIR_TCLSH}' && '${SSODIR_MAKE}' TCLSH_CMD='${SSODIR_TCLSH}' sqlite3.c; } >make.log 2>&1 || { cat make.log; exit 1; }"
  COMMAND ${CMAKE_COMMAND} -E copy ${SQLITE_AMALGAMATION_DIR}/work/sqlite3.c
    ${SQLITE_AMALGAMATION_DIR}/work/sqlite3.h ${SQLITE_AMALGAMATION_DIR}/
  DEPENDS ${SQLITE_SOURCE_DIR}/VERSION ${SQLITE_SOURCE_DIR}/main.mk
  COMMENT "SQLite amalgamation from Debian's sources (tclsh)"
  VERBATIM)
add_library(sqlite3_static STATIC ${SQLITE_AMALGAMATION_DIR}/sqlite3.c)
target_include_directories(sqlite3_static PUBLIC ${SQLITE_AMALGAMATION_DIR})
# Debian's own options (debian/rules of the source package).
target_compile_definitions(sqlite3_static PRIVATE
  SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1
  SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ALLOW_ROWID_IN_VIEW
  SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  SQLITE_ENABLE_LOAD_EXTENSION
  SQLITE_ENABLE_JSON1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS3_TOKENIZER=1
  SQLITE_USE_URI=1
  SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_SESSION
  SQLITE_ENABLE_STMTVTAB
  SQLITE_MAX_VARIABLE_NUMBER=250000
  # and those its configure adds: --enable-fts4, --enable-fts5, math functions
  SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_MATH_FUNCTIONS)
# SQLite's own code, not held to the project's warning options.
# No debug information: it would take longer to make than the code.
target_compile_options(sqlite3_static PRIVATE -w -fno-strict-aliasing -g0)
add_library(SQLite::SQLite3 ALIAS sqlite3_static)

# libpq for the PostgreSQL module: Debian builds none for mingw either, so
# it is built at build time from Debian's own postgresql-15 source package,
# which scripts/test-win32.sh unpacks into build-win32/postgresql-source
# (apt-get source postgresql-15), configured for the mingw-w64 host with only
# what libpq needs: no readline, no zlib, and no OpenSSL, which Debian
# builds for no Windows host either, so this libpq has no TLS (a location
# that requires it is refused, never served in the clear).  Only the three
# folders libpq is made of are built, after the headers they include that
# the build generates.  libpq.dll goes beside nnotes.dll,
# where nnotes-postgres.dll, loaded from that folder, finds it.  Neither the
# sources nor the build are committed.
set(POSTGRESQL_SOURCE_DIR "" CACHE PATH "Debian's postgresql-15 source tree (apt-get source postgresql-15)")
if(NOT POSTGRESQL_SOURCE_DIR)
  file(GLOB pg_trees ${CMAKE_BINARY_DIR}/postgresql-source/postgresql-15-*/configure)
  if(pg_trees)
    list(GET pg_trees 0 pg_configure)
    get_filename_component(pg_tree ${pg_configure} DIRECTORY)
    set(POSTGRESQL_SOURCE_DIR ${pg_tree} CACHE PATH "" FORCE)
  endif()
endif()
if(NOT EXISTS ${POSTGRESQL_SOURCE_DIR}/configure OR
   NOT EXISTS ${POSTGRESQL_SOURCE_DIR}/src/interfaces/libpq/libpq-fe.h)
  message(FATAL_ERROR "nnotes-postgres.dll needs libpq's sources: bash scripts/test-win32.sh "
    "fetches them, or run 'apt-get source postgresql-15' (with a deb-src entry) in "
    "${CMAKE_BINARY_DIR}/postgresql-source, or give -DPOSTGRESQL_SOURCE_DIR=the tree")
endif()
cmake_host_system_information(RESULT ssodir_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(LIBPQ_DIR ${CMAKE_BINARY_DIR}/libpq)
set(LIBPQ_DLL ${CMAKE_BINARY_DIR}/nnotes/libpq.dll)
set(LIBPQ_IMPORT_LIB ${LIBPQ_DIR}/libpq.dll.a)
add_custom_command(
  OUTPUT ${LIBPQ_DLL} ${LIBPQ_IMPORT_LIB} ${LIBPQ_DIR}/include/libpq-fe.h
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${LIBPQ_DIR}/work
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LIBPQ_DIR}/work ${LIBPQ_DIR}/include
    ${CMAKE_BINARY_DIR}/nnotes
  # The output goes to work/make.log, shown when a step fails.
  COMMAND ${CMAKE_COMMAND} -E chdir ${LIBPQ_DIR}/work sh -c
    "{ env -u CFLAGS -u CPPFLAGS -u LDFLAGS sh '${POSTGRESQL_SOURCE_DIR}/configure' --host=${MINGW_PREFIX} CC='${CMAKE_C_COMPILER}' --without-readline --without-zlib --without-openssl --without-icu --without-llvm && '${SSODIR_MAKE}' -C src/backend generated-headers && for part in src/common src/port src/interfaces/libpq; do '${SSODIR_MAKE}' -j${ssodir_cores} -C $part || exit 1; done; } >make.log 2>&1 || { cat make.log; exit 1; }"
  COMMAND ${CMAKE_COMMAND} -E copy ${LIBPQ_DIR}/work/src/interfaces/libpq/libpq.dll ${LIBPQ_DLL}
  # libpq's import library is the libpq.a of its folder.
  COMMAND ${CMAKE_COMMAND} -E copy ${LIBPQ_DIR}/work/src/interfaces/libpq/libpq.a ${LIBPQ_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E copy ${POSTGRESQL_SOURCE_DIR}/src/interfaces/libpq/libpq-fe.h
    ${POSTGRESQL_SOURCE_DIR}/src/include/postgres_ext.h
    ${LIBPQ_DIR}/work/src/include/pg_config_ext.h ${LIBPQ_DIR}/include/
  DEPENDS ${POSTGRESQL_SOURCE_DIR}/configure ${POSTGRESQL_SOURCE_DIR}/src/interfaces/libpq/fe-connect.c
  COMMENT "libpq from Debian's postgresql-15 sources (configure and make, a minute or two)"
  VERBATIM)
add_custom_target(libpq_build DEPENDS ${LIBPQ_DLL} ${LIBPQ_IMPORT_LIB})
add_library(ssodir_libpq INTERFACE)
target_include_directories(ssodir_libpq INTERFACE ${LIBPQ_DIR}/include)
target_link_libraries(ssodir_libpq INTERFACE ${LIBPQ_IMPORT_LIB})
add_dependencies(ssodir_libpq libpq_build)

# GoogleTest from Debian's sources (package googletest), built with the
# cross compiler and without the project's warning options.
function(ssodir_add_googletest)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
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

# The application manifest (cmake/utf8.manifest) goes into every program of
# the build, as resource 1 of type RT_MANIFEST (24), which Windows reads
# when it starts the program.  A target with the property
# SSODIR_NO_MANIFEST set stays without it: the test of a program that runs
# in the ANSI code page.  ssodir_add_manifests(DIR) is called once all
# targets exist (the top CMakeLists.txt).
enable_language(RC)
set(SSODIR_MANIFEST_RC ${CMAKE_BINARY_DIR}/manifest/utf8-manifest.rc)
file(CONFIGURE OUTPUT ${SSODIR_MANIFEST_RC}
  CONTENT "1 24 \"${PROJECT_SOURCE_DIR}/cmake/utf8.manifest\"\n")
function(ssodir_add_manifests dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(without ${target} SSODIR_NO_MANIFEST)
    if(type STREQUAL "EXECUTABLE" AND NOT without)
      target_sources(${target} PRIVATE ${SSODIR_MANIFEST_RC})
      set_property(SOURCE ${SSODIR_MANIFEST_RC} TARGET_DIRECTORY ${target} APPEND PROPERTY
        OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/utf8.manifest)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    ssodir_add_manifests(${subdir})
  endforeach()
endfunction()
