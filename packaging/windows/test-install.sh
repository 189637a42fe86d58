#!/usr/bin/env bash
# The Windows packages as an administrator uses them, under Wine, in a Wine
# prefix of their own that starts empty (a machine without ssodir):
# `cmake --build WIN32_BUILD --target package` makes the zip and the MSI;
# `msiexec /i ... /qn` installs it under Program Files, where the programs
# load nothing but what the MSI installed and Windows' own DLLs; the Start
# menu's Command Prompt and a new one that runs ssodir-shell.cmd find them
# (and one without it does not),
# and names.exe there writes the same cache bytes on the sample directory as
# the Linux names on the same data folder; the PostgreSQL module is found
# from the installed folder; the MSI of a higher version replaces the first
# (one product, one copy of each file, the data folder untouched) and one of
# a lower version refuses to go over it; `msiexec /x` leaves nothing of ours
# under Program Files, in the Start menu or in the registry, and the data
# folder as it was; and the zip unpacked into a folder with spaces and
# letters outside ASCII works the same.
#   packaging/windows/test-install.sh LINUX_BUILD WIN32_BUILD
# (scripts/test-win32.sh runs it; LINUX_BUILD has the Linux names.)
# KEEP_WORK=1 keeps the prefix and the runs' files for a look.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
work=$(mktemp -d)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all LANG=de_DE.UTF-8
# No Gecko or Mono to offer, and no menu entries of the host's desktop
# made from the Start menu's.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINEPATH NNOTES_DATA NNOTES_POSTGRES_MODULE
trap 'wineserver --kill >/dev/null 2>&1; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
passed=0
failed=0

check() { # check WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    fi
}

winpath() { # a Unix path as Wine's drive Z: names it
    printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

# session NAME LINE...: a new Command Prompt (cmd /c) running a batch file of
# the LINEs; its exit code, output and messages (LF line ends) in
# $work/NAME.{code,out,err}.  Without a line that sets it, the session's
# PATH is the machine's.  (Wine's cmd runs the right of || whatever the left
# gave: a line 'if errorlevel 1 ...' tests a status.)
session() {
    local name=$1
    shift
    printf '%s\r\n' "@echo off" "$@" 'exit /b %ERRORLEVEL%' >"$work/$name.cmd"
    wine cmd /c "$(winpath "$work/$name.cmd")" >"$work/$name.out" 2>"$work/$name.err" </dev/null
    echo $? >"$work/$name.code"
    sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
}

# The files of a folder with a checksum each, for comparing two folders.
listing() {
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
# ... with their sizes: cpack strips the programs for the zip and the MSI
# apart, and strip stamps each PE file with the time it wrote it.
sizes() {
    (cd "$1" && find . -type f -printf '%P %s\n' | LC_ALL=C sort)
}

# The registry keys of the products named ssodir (what "Installed apps"
# lists), one a line.
uninstall_entries() {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | awk '/^HKEY/ { key = $0 } /DisplayName +REG_SZ +ssodir$/ { print key }'
}
display_version() { # of the one registered ssodir
    wine reg query "$(uninstall_entries | head -n 1)" /v DisplayVersion 2>/dev/null |
        tr -d '\r' | awk '/DisplayVersion/ { print $3 }'
}
shortcuts() { # the Start menu entries named for ssodir, wherever Wine puts them
    find "$WINEPREFIX/drive_c" -path '*Start Menu*' -iname '*ssodir*' -print | sort
}

# The packages, by the command docs/windows.md gives.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
rm -f "$win/ssodir-$version-win32.zip" "$win/ssodir-$version-win32.msi"
if ! cmake --build "$win" --target package >"$work/package.log" 2>&1; then
    cat "$work/package.log" >&2
    echo "test-install: cmake --build $win --target package failed" >&2
    exit 1
fi
msi=$win/ssodir-$version-win32.msi
zip=$win/ssodir-$version-win32.zip
for f in "$msi" "$zip"; do
    [ -f "$f" ] || { echo "test-install: the package target made no $f" >&2; exit 1; }
done

# The zip, unpacked into a folder with spaces and letters outside ASCII.
unpacked="$work/Tools of Zoë Brontë 東京"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
zipdir="$unpacked/ssodir-$version-win32"
for f in names.exe setsso.exe dirctl.exe quorix-monitor.exe nnotes.dll nnotes-postgres.dll \
    libpq.dll ssodir-shell.cmd README.txt examples/sample-directory.csv licences/SQLite.txt \
    licences/PostgreSQL.txt licences/mingw-w64.txt doc/names.1.html doc/setsso.1.html \
    doc/dirctl.1.html doc/quorix-monitor.1.html doc/nnotes.7.html; do
    check "the zip has $f" yes "$([ -s "$zipdir/$f" ] && echo yes)"
done
# The man pages link each other, and no page that is not there.
for link in $(cat "$zipdir"/doc/*.html | grep -o 'href="[^"#]*"' | sed 's/^href="//; s/"$//' | sort -u); do
    check "doc/: the link to $link" yes "$([ -f "$zipdir/doc/$link" ] && echo yes)"
done
check "README.txt has CR LF line ends" yes "$(grep -q $'\r$' "$zipdir/README.txt" && echo yes)"
# Every DLL that a program or DLL of the package loads is in the package or
# one of Windows' own.
objdump=i686-w64-mingw32-objdump # cmake/i686-w64-mingw32.cmake's
for f in "$zipdir"/*.exe "$zipdir"/*.dll; do
    for dll in $("$objdump" -p "$f" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z'); do
        case $dll in
        kernel32.dll | msvcrt.dll | advapi32.dll | secur32.dll | shell32.dll | ws2_32.dll) ;;
        *) check "$(basename "$f") loads $dll: in the package" yes \
            "$(ls "$zipdir" | tr 'A-Z' 'a-z' | grep -qx "$dll" && echo yes)" ;;
        esac
    done
done

wineboot --init >/dev/null 2>&1
wineserver --wait
programfiles=$(winepath -u "$(wine cmd /c 'echo %ProgramFiles%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
installed="${programfiles%/}/ssodir"
data=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
data="${data%/}/nnotes"

# Installed from the MSI: the zip's files, under Program Files.
wine msiexec /i "$(winpath "$msi")" /qn >"$work/install.log" 2>&1 </dev/null
check "msiexec /i: exit code" 0 "$?"
check "the installed files are the zip's" "$(sizes "$zipdir")" "$(sizes "$installed" 2>&1)"
check "one product registered" 1 "$(uninstall_entries | wc -l)"
check "the registered version" "$version" "$(display_version)"
check "the Start menu entry" "ssodir Command Prompt.lnk" "$(shortcuts | sed -n 's|.*/||; /\.lnk$/p')"

# A new Command Prompt: names is not found until ssodir-shell.cmd (the Start
# menu entry's) has put the folder on PATH; then the sample directory in
# the default data folder, and names.exe writes its cache.
session bare 'names "Alpha/Acme" bare.cache'
check "a new Command Prompt without ssodir-shell.cmd does not find names" yes \
    "$([ "$(cat "$work/bare.code")" -ne 0 ] && [ ! -e "$work/bare.cache" ] && echo yes)"
# The Start menu entry's own command line (cmd.exe /k ...), read from its
# .lnk, with commands typed into it from a file.
arguments=$(strings -el "$(shortcuts | grep '\.lnk$' | head -n 1)" 2>/dev/null | grep -o '/k .*')
printf 'dirctl --version\r\n' >"$work/typed.txt"
session shortcut "cmd $arguments < \"$(winpath "$work/typed.txt")\""
check "the Start menu's Command Prompt finds dirctl ($arguments)" "dirctl (ssodir) $version" \
    "$(grep -o 'dirctl (ssodir) .*' "$work/shortcut.out")"
shell='call "%ProgramFiles%\ssodir\ssodir-shell.cmd" >nul'
session sample "$shell" 'dirctl create "Alpha/Acme" names.nsf >nul' 'if errorlevel 1 exit /b 1' \
    'dirctl import "Alpha/Acme" names.nsf "%ProgramFiles%\ssodir\examples\sample-directory.csv" >nul 2>&1' 'if errorlevel 1 exit /b 2' \
    "names \"Alpha/Acme\" \"$(winpath "$work/installed.cache")\""
check "the installed tools on the sample directory: exit code ($(cat "$work/sample.err"))" 0 \
    "$(cat "$work/sample.code")"
NNOTES_DATA=$data "$linux/names/names" "Alpha/Acme" "$work/linux.cache"
check "names.exe installed and the Linux names: the same cache" "$(od -c "$work/linux.cache")" \
    "$(od -c "$work/installed.cache" 2>&1)"
check "the cache lists the sample's persons" 22 "$(wc -l <"$work/installed.cache")"
# A server location reaches for the server (port 1 refuses at once, status
# 50) through the installed module, instead of status 60 for a missing one.
pg='set NNOTES_DATA=postgresql://ann@127.0.0.1:1/directory?connect_timeout=1'
reached="dirctl: cannot list the servers: status 49202: The database server cannot be reached (see NNOTES_DATA and connect_timeout)"
session pg "$shell" "$pg" 'dirctl servers'
check "installed: a server location through the PostgreSQL module" "$reached" "$(cat "$work/pg.err")"
before=$(listing "$data")

# The next version over it: what an MSI built from the next release's tree
# does, with the README and ssodir-shell.cmd of that version.
next=${version%.*}.$((${version##*.} + 1))
cp -a "$zipdir" "$work/next"
sed -i "s/ssodir $version/ssodir $next/" "$work/next/README.txt" "$work/next/ssodir-shell.cmd"
cmake -DSTAGE="$work/next" -DVERSION="$next" -DOUTPUT="$work/ssodir-$next-win32.msi" \
    -P "$top/packaging/windows/msi.cmake"
wine msiexec /i "$(winpath "$work/ssodir-$next-win32.msi")" /qn >"$work/upgrade.log" 2>&1 </dev/null
check "msiexec /i of $next over $version: exit code" 0 "$?"
check "after the upgrade: one product registered" 1 "$(uninstall_entries | wc -l)"
check "after the upgrade: the registered version" "$next" "$(display_version)"
check "after the upgrade: the files are $next's, one copy each" "$(listing "$work/next")" \
    "$(listing "$installed" 2>&1)"
check "after the upgrade: one Start menu entry" 1 "$(shortcuts | grep -c '\.lnk$')"
check "after the upgrade: the data folder as it was" "$before" "$(listing "$data")"
session again "$shell" "names \"Alpha/Acme\" \"$(winpath "$work/again.cache")\""
check "after the upgrade: the same cache" "$(od -c "$work/linux.cache")" \
    "$(od -c "$work/again.cache" 2>&1)"
# An older MSI refuses to go over a newer install, and leaves it.
wine msiexec /i "$(winpath "$msi")" /qn >"$work/downgrade.log" 2>&1 </dev/null
check "msiexec /i of $version over $next is refused" yes "$([ $? -ne 0 ] && echo yes)"
check "after the refused downgrade: the registered version" "$next" "$(display_version)"

# Uninstalled: nothing of ours under Program Files, in the Start menu or in
# the registry; the data folder stays.
wine msiexec /x "$(winpath "$work/ssodir-$next-win32.msi")" /qn >"$work/uninstall.log" 2>&1 </dev/null
check "msiexec /x: exit code" 0 "$?"
check "after msiexec /x: nothing under Program Files" "" "$(ls -A "$programfiles" | grep -i ssodir)"
check "after msiexec /x: no Start menu entry" "" "$(shortcuts)"
check "after msiexec /x: no product registered" 0 "$(uninstall_entries | wc -l)"
check "after msiexec /x: no registry key of ours" "" \
    "$(wine reg query 'HKLM\Software\ssodir' 2>/dev/null | tr -d '\r' | grep -i ssodir)"
check "after msiexec /x: the data folder as it was" "$before" "$(listing "$data")"

# The zip, unpacked where it is: its own ssodir-shell.cmd, and a data folder
# with letters outside ASCII beside it.
zipdata="$unpacked/data Łódź"
# (Through the environment: a batch file is read in the console's code page.)
SSODIR_ZIP=$(winpath "$zipdir")
SSODIR_CACHE=$(winpath "$unpacked/Zoë.cache")
NNOTES_DATA=$(winpath "$zipdata")
export SSODIR_ZIP SSODIR_CACHE NNOTES_DATA
zipshell='call "%SSODIR_ZIP%\ssodir-shell.cmd" >nul'
session zip "$zipshell" 'dirctl create "Alpha/Acme" names.nsf >nul' 'if errorlevel 1 exit /b 1' \
    'dirctl import "Alpha/Acme" names.nsf "%SSODIR_ZIP%\examples\sample-directory.csv" >nul 2>&1' 'if errorlevel 1 exit /b 2' \
    'names "Alpha/Acme" "%SSODIR_CACHE%"'
check "the unpacked zip on the sample directory: exit code ($(cat "$work/zip.err"))" 0 \
    "$(cat "$work/zip.code")"
NNOTES_DATA=$zipdata "$linux/names/names" "Alpha/Acme" "$work/linux-zip.cache"
check "names.exe of the zip and the Linux names: the same cache" "$(od -c "$work/linux-zip.cache")" \
    "$(od -c "$unpacked/Zoë.cache" 2>&1)"
session zip-pg "$zipshell" "$pg" 'dirctl servers'
check "the unpacked zip: a server location through the PostgreSQL module" "$reached" \
    "$(cat "$work/zip-pg.err")"

echo "Windows packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
