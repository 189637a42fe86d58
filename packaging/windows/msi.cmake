# Makes the Windows Installer package of a staged Windows install with
# Debian's wixl:
#
#   cmake -DSTAGE=DIR -DVERSION=1.0.0 -DOUTPUT=ssodir.msi -P packaging/windows/msi.cmake
#
# (cpack-msi.cmake calls it on the staging of `--target package`; the tests
# call it to make a later version of the same files.)  Every file under
# STAGE is installed, per machine, into [ProgramFilesFolder]\ssodir with
# the same folders; the Start menu gets "ssodir Command Prompt", a Command
# Prompt in which ssodir-shell.cmd has put that folder on PATH.
#
# The UpgradeCode below is the product's for good: an MSI of a higher
# VERSION finds an installed one by it and removes it before it installs
# (MajorUpgrade), and one of a lower VERSION refuses to install over it.
# Each build gets a new product code.  A component's GUID follows from its
# path (wixl's Guid="*"), so the same file keeps its component across
# versions.  Uninstalling removes what the MSI installed and the Start menu
# folder; the data folders (%LOCALAPPDATA%\nnotes, NNOTES_DATA) were never
# the installer's and stay.
cmake_minimum_required(VERSION 3.25)
set(SSODIR_UPGRADE_CODE "A3C5E1F2-7B64-4D0E-9C1A-5E2B8F4D6A17")
# The Start menu entry's component, whose key path is a registry value.
set(SSODIR_START_MENU_GUID "5D7B2C90-3E41-4F8A-B6D2-91C0E7A4F358")

foreach(var STAGE VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "msi.cmake: give -D${var}=... (STAGE, VERSION, OUTPUT)")
  endif()
endforeach()
get_filename_component(STAGE "${STAGE}" ABSOLUTE)
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "msi.cmake: VERSION must be MAJOR.MINOR.PATCH, not ${VERSION}")
endif()
if(NOT IS_DIRECTORY "${STAGE}" OR NOT EXISTS "${STAGE}/ssodir-shell.cmd")
  message(FATAL_ERROR "msi.cmake: ${STAGE} is not a staged Windows install (no ssodir-shell.cmd)")
endif()
find_program(SSODIR_WIXL wixl)
if(NOT SSODIR_WIXL)
  message(FATAL_ERROR "The MSI is made with Debian's wixl: apt-get install wixl")
endif()

# ssodir_xml(OUT TEXT): TEXT with XML's special characters escaped.
function(ssodir_xml out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ssodir_id(OUT PREFIX PATH): an MSI identifier for PATH under STAGE
# ("d" or "f" and 20 hex digits), the same for the same path in every build.
function(ssodir_id out prefix path)
  string(MD5 hash "${path}")
  string(SUBSTRING ${hash} 0 20 hash)
  set(${out} "${prefix}${hash}" PARENT_SCOPE)
endfunction()

# ssodir_wxs_folder(OUT REL INDENT): the Directory children and Components
# of the folder STAGE/REL, in name order.  Also lists each component in the
# variable components (of the caller's scope).
function(ssodir_wxs_folder out rel indent)
  if(rel STREQUAL "")
    set(dir "${STAGE}")
  else()
    set(dir "${STAGE}/${rel}")
  endif()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT entries)
  set(xml "")
  foreach(name ${entries})
    if(rel STREQUAL "")
      set(path "${name}")
    else()
      set(path "${rel}/${name}")
    endif()
    ssodir_xml(xname "${name}")
    if(IS_DIRECTORY "${dir}/${name}")
      ssodir_id(id d "${path}")
      ssodir_wxs_folder(inner "${path}" "${indent}  ")
      string(APPEND xml "${indent}<Directory Id=\"${id}\" Name=\"${xname}\">\n${inner}${indent}</Directory>\n")
    else()
      ssodir_id(id f "${path}")
      # wixl takes only relative sources: it runs in STAGE.
      ssodir_xml(source "${path}")
      string(APPEND xml "${indent}<Component Id=\"c${id}\" Guid=\"*\">\n")
      string(APPEND xml "${indent}  <File Id=\"${id}\" Name=\"${xname}\" Source=\"${source}\" KeyPath=\"yes\"/>\n")
      string(APPEND xml "${indent}</Component>\n")
      list(APPEND components "c${id}")
    endif()
  endforeach()
  set(components "${components}" PARENT_SCOPE)
  set(${out} "${xml}" PARENT_SCOPE)
endfunction()

set(components "")
ssodir_wxs_folder(tree "" "            ")
set(refs "")
foreach(component ${components})
  string(APPEND refs "      <ComponentRef Id=\"${component}\"/>\n")
endforeach()

set(wxs "${OUTPUT}.wxs")
file(WRITE "${wxs}" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"*\" Name=\"ssodir\" Language=\"1033\" Codepage=\"1252\" Version=\"${VERSION}\"
    Manufacturer=\"ssodir\" UpgradeCode=\"${SSODIR_UPGRADE_CODE}\">
    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\"
      Description=\"ssodir ${VERSION}: names, setsso, dirctl and the nnotes directory engine\"/>
    <MajorUpgrade DowngradeErrorMessage=\"A newer version of ssodir is already installed.\"/>
    <Media Id=\"1\" Cabinet=\"ssodir.cab\" EmbedCab=\"yes\"/>
    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>
    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFilesFolder\">
        <Directory Id=\"INSTALLDIR\" Name=\"ssodir\">
${tree}        </Directory>
      </Directory>
      <Directory Id=\"ProgramMenuFolder\">
        <Directory Id=\"ProgramMenuDir\" Name=\"ssodir\">
          <Component Id=\"StartMenu\" Guid=\"${SSODIR_START_MENU_GUID}\">
            <Shortcut Id=\"ShellShortcut\" Name=\"ssodir Command Prompt\"
              Description=\"A Command Prompt in which names, setsso, dirctl and quorix-monitor are found\"
              Target=\"[SystemFolder]cmd.exe\" Arguments=\"/k &quot;&quot;[INSTALLDIR]ssodir-shell.cmd&quot;&quot;\"
              WorkingDirectory=\"PersonalFolder\"/>
            <RemoveFolder Id=\"ProgramMenuDir\" On=\"uninstall\"/>
            <RegistryValue Root=\"HKLM\" Key=\"Software\\ssodir\" Name=\"StartMenu\" Type=\"integer\"
              Value=\"1\" KeyPath=\"yes\"/>
          </Component>
        </Directory>
      </Directory>
      <Directory Id=\"PersonalFolder\"/>
    </Directory>
    <Feature Id=\"ssodir\" Title=\"ssodir\" Level=\"1\">
${refs}      <ComponentRef Id=\"StartMenu\"/>
    </Feature>
  </Product>
</Wix>
")
execute_process(COMMAND "${SSODIR_WIXL}" --arch x86 -o "${OUTPUT}" "${wxs}"
  WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wixl failed on ${wxs} (${result}):\n${out}")
endif()
