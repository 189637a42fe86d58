#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64 into build-win32/ and tested
# under Wine (a Wine prefix of its own in build-win32/wineprefix).  Installs
# what it needs when run as root: the i386 architecture, mingw-w64 for i686,
# Wine, GoogleTest's sources, and SQLite's and PostgreSQL's (below; perl runs
# the generators of the headers libpq includes), and the locales that give
# Wine's programs their code pages.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"

winpackages="g++-mingw-w64-i686 wine wine32:i386 googletest tcl dpkg-dev perl wixl locales"

# SQLite for nnotes.dll: Debian builds none for mingw, so the build makes the
# amalgamation (with tclsh) from Debian's own source package, the version of
# the libsqlite3 that the Linux build links in where there is one.  It is
# unpacked under build-win32/ and never committed.
dir="$top/build-win32"
sqlite_parent="$dir/sqlite3-source"
sqlite_source=$(ls -d "$sqlite_parent"/sqlite3-*/ 2>/dev/null | head -n 1)
# libpq for nnotes-postgres.dll, the same way: from Debian's postgresql-15
# source package, the version of the libpq5 of this machine where there is
# one, else the newest the archive serves (an index may name a version
# whose files are not there yet).
pg_parent="$dir/postgresql-source"
pg_source=$(ls -d "$pg_parent"/postgresql-15-*/ 2>/dev/null | head -n 1)

# The packages, wine32 of the i386 architecture among them.
ssodir_install_first="dpkg --add-architecture i386"
if [ "$(id -u)" -ne 0 ] && { [ -z "$sqlite_source" ] || [ -z "$pg_source" ]; }; then
    # One message for all the root steps: the packages' line, then the sources'.
    ssodir_install "usually a few minutes" --no-install-recommends -- $winpackages || true
    echo "SQLite's or PostgreSQL's sources are missing. Run, as root:" >&2
    echo "  (with a deb-src entry for the Debian archive) cd $sqlite_parent && apt-get source sqlite3" >&2
    echo "  and cd $pg_parent && apt-get source postgresql-15" >&2
    exit 1
fi
ssodir_install "usually a few minutes" --no-install-recommends -- $winpackages || exit 1
unset ssodir_install_first

# Code page 932 for ansi_caller_932_test: Wine takes it from the locale
# ja_JP.UTF-8, generated once as root (without it those tests are skipped,
# saying so).  It is listed in /etc/locale.gen too, so that a later
# locale-gen (pg.sh's) keeps it.
if [ "$(id -u)" -eq 0 ] && { ! grep -q '^ja_JP\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; }; then
    sed -i 's/^# *\(ja_JP\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ja_JP\.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen
    locale-gen >/dev/null
fi

if [ -z "$sqlite_source" ] || [ -z "$pg_source" ]; then
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get indextargets 2>/dev/null | grep -q '^Created-By: Sources'; then
        # A deb-src entry beside each deb entry of the Debian archive.
        list=/etc/apt/sources.list.d/debian.sources
        if [ -f "$list" ]; then
            sed 's/^Types: deb$/Types: deb-src/' "$list" >/etc/apt/sources.list.d/ssodir-debian-src.sources
        else
            cat >/etc/apt/sources.list.d/ssodir-debian-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        fi
    fi
    apt-get update -qq
    if [ -z "$sqlite_source" ]; then
        mkdir -p "$sqlite_parent"
        version=$(dpkg-query -W -f='${Version}' libsqlite3-0 2>/dev/null || true)
        (cd "$sqlite_parent" &&
            { { [ -n "$version" ] && apt-get source -qq -o APT::Sandbox::User=root "sqlite3=$version"; } ||
                apt-get source -qq -o APT::Sandbox::User=root sqlite3; }) >/dev/null
        sqlite_source=$(ls -d "$sqlite_parent"/sqlite3-*/ 2>/dev/null | head -n 1)
        if [ -z "$sqlite_source" ]; then
            echo "apt-get source sqlite3 gave no source tree in $sqlite_parent" >&2
            exit 1
        fi
    fi
    if [ -z "$pg_source" ]; then
        mkdir -p "$pg_parent"
        started=$SECONDS
        versions="$(dpkg-query -W -f='${Version}' libpq5 2>/dev/null || true)
$(apt-cache showsrc postgresql-15 2>/dev/null | sed -n 's/^Version: //p' | sort -rV)"
        for version in $(printf '%s\n' "$versions" | awk 'NF && !seen[$0]++'); do
            (cd "$pg_parent" && apt-get source -qq -o APT::Sandbox::User=root "postgresql-15=$version") \
                >"$pg_parent/fetch.log" 2>&1 && break
            rm -rf "$pg_parent"/postgresql-15[-_]*
        done
        pg_source=$(ls -d "$pg_parent"/postgresql-15-*/ 2>/dev/null | head -n 1)
        if [ -z "$pg_source" ]; then
            echo "apt-get source postgresql-15 gave no source tree in $pg_parent:" >&2
            cat "$pg_parent/fetch.log" >&2
            exit 1
        fi
        echo "PostgreSQL's sources ($(basename "$pg_source")) in $((SECONDS - started)) s"
    fi
fi

export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i686-w64-mingw32.cmake" \
    -DSQLITE_SOURCE_DIR="${sqlite_source%/}" -DPOSTGRESQL_SOURCE_DIR="${pg_source%/}" \
    -DSSODIR_WERROR=ON >/dev/null
# The build runs the tests under Wine to list them: the prefix comes first.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
fi
cmake --build "$dir" -- -j"$(nproc)" | grep -v '^\[' || true
cmake --build "$dir" -- -j"$(nproc)" >/dev/null
cd "$dir"
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 300 || status=$?
# The Windows tools and the Linux ones on the same directory (the Linux
# build of build/, as scripts/test.sh makes it), in a folder and on a
# throwaway PostgreSQL server, which also serves the Windows tools' runs
# against a server that fails.
(ssodir_build "$top/build") # in a subshell: it sets dir
if bash "$top/scripts/pg.sh" available; then
    bash "$top/scripts/pg.sh" run -- bash -c \
        'bash "$1/tests/win32/same_as_linux.sh" "$1/build" "$2"; a=$?
         bash "$1/tests/win32/postgres.sh" "$1/build" "$2" || exit $?; exit $a' \
        server-tests "$top" "$dir" || status=$?
else
    echo "test-win32.sh: postgresql-15 is not installed: the Windows tools' PostgreSQL tests" \
        "are SKIPPED (install it with: bash scripts/pg.sh install)" >&2
    bash "$top/tests/win32/same_as_linux.sh" "$top/build" "$dir" || status=$?
fi
# The zip and the MSI (packaging/windows/): made by the package target, then
# installed, upgraded and removed under Wine in a prefix of their own.
bash "$top/packaging/windows/test-install.sh" "$top/build" "$dir" || status=$?
wineserver --kill || true
exit $status
