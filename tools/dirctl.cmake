# dirctl: the administration tool of the directory engine, built on the
# exported calls of libnnotes.so only, and on OpenLDAP's LDIF routines
# (libldap) for import and export of LDIF.
if(WIN32)
  # Debian builds no OpenLDAP for mingw: no dirctl.exe.  The Windows tools
  # are tested on directories that the Linux dirctl makes.
  message(STATUS "Windows build: dirctl needs OpenLDAP's libldap, which Debian has not for "
    "mingw; not built")
  return()
endif()
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap lber)
add_executable(dirctl ${CMAKE_CURRENT_LIST_DIR}/dirctl.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dirctl_listing.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dirctl_ldif.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dirctl_copy.cpp)
target_link_libraries(dirctl PRIVATE nnotes PkgConfig::LDAP)
target_compile_options(dirctl PRIVATE -fno-exceptions -fno-rtti)
target_compile_definitions(dirctl PRIVATE SSODIR_VERSION="${PROJECT_VERSION}")
