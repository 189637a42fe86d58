# dirctl: the administration tool of the directory engine, built on the
# exported calls of libnnotes.so only, and on OpenLDAP's LDIF routines
# (libldap) for import and export of LDIF.  Debian builds no OpenLDAP for
# mingw, so dirctl.exe has everything but LDIF, whose commands say so there
# (dirctl_ldif_win.cpp).  The system calls are in dirctl_os_*.cpp; the files
# it writes are opened as the tools open theirs (OsOpenOutput of shared/).
add_executable(dirctl ${CMAKE_CURRENT_LIST_DIR}/dirctl.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dirctl_listing.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dirctl_copy.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_values.cpp)
if(WIN32)
  target_sources(dirctl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dirctl_os_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dirctl_ldif_win.cpp)
  target_link_libraries(dirctl PRIVATE nnotes support)
else()
  pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap lber)
  target_sources(dirctl PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dirctl_os_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dirctl_ldif.cpp ${CMAKE_CURRENT_LIST_DIR}/dirctl_ldif_command.cpp)
  target_link_libraries(dirctl PRIVATE nnotes support PkgConfig::LDAP)
endif()
target_compile_options(dirctl PRIVATE ${SSODIR_NO_EXCEPTIONS})
target_compile_definitions(dirctl PRIVATE SSODIR_VERSION="${PROJECT_VERSION}")
