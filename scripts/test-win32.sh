#!/usr/bin/env bash
# The Windows build: cross-built with mingw-w64 into build-win32/ and tested
# under Wine (a Wine prefix of its own in build-win32/wineprefix).  Installs
# what it needs when run as root: the i386 architecture, mingw-w64 for i686,
# Wine and GoogleTest's sources.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"

winpackages="g++-mingw-w64-i686 wine wine32:i386 googletest"
missing=""
for p in $winpackages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Run, as root:" >&2
        echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y$missing" >&2
        exit 1
    fi
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

dir="$top/build-win32"
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i686-w64-mingw32.cmake" \
    >/dev/null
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
wineserver --kill || true
exit $status
