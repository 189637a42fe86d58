# Run by cpack's External generator (packaging/windows/CMakeLists.txt): the
# MSI of the install that cpack has just staged in CPACK_TEMPORARY_DIRECTORY,
# made by msi.cmake and handed back to cpack, which puts it beside the zip.
set(STAGE "${CPACK_TEMPORARY_DIRECTORY}")
set(VERSION "${CPACK_PACKAGE_VERSION}")
set(OUTPUT "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
include("${CPACK_SSODIR_MSI_SCRIPT}")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${OUTPUT}")
