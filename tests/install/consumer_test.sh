#!/usr/bin/env bash
# Builds examples/list-databases against an installed libnnotes twice, with
# pkg-config and with find_package(nnotes), each build seeing that prefix
# alone, and runs both on a data directory made by the installed dirctl.
#   consumer_test.sh SOURCE_DIR BUILD_DIR [PREFIX]
# Without PREFIX, BUILD_DIR is installed into a temporary one first
# (cmake --install); packaging/check-deb.sh gives the /usr of the unpacked
# package.  CONSUMER_FLAGS: more compiler and linker flags (the sanitizers
# of a sanitizer build, whose library needs their run time).
set -eu
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${3:-}" ]; then
    prefix=$3
else
    prefix=$work/prefix
    cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; exit 1; }
fi
example=$source_dir/examples/list-databases
flags="-Wall -Wextra -Wpedantic -Werror ${CONSUMER_FLAGS:-}"
unset LD_LIBRARY_PATH

pc=$(find "$prefix" -path '*/pkgconfig/nnotes.pc')
[ -n "$pc" ] && [ "$(echo "$pc" | wc -l)" -eq 1 ] ||
    { echo "expected one pkgconfig/nnotes.pc under $prefix, found: ${pc:-none}" >&2; exit 1; }

# pkg-config, reading this prefix's nnotes.pc and no other.
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir nnotes)
mkdir "$work/pc"
# shellcheck disable=SC2046 # pkg-config gives a list of flags
cc -std=c11 $flags $(pkg-config --cflags nnotes) "$example/list-databases.c" \
    $(pkg-config --libs nnotes) -Wl,-rpath,"$libdir" -o "$work/pc/list-databases"
unset PKG_CONFIG_LIBDIR

# find_package, with this prefix first and nothing from the package registry.
cmake -S "$example" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="${CONSUMER_FLAGS:-}" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; exit 1; }
found=$(sed -n 's/^nnotes_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
case $(realpath "$found") in
"$(realpath "$prefix")"/*) ;;
*) echo "find_package(nnotes) found $found, not the package under $prefix" >&2; exit 1 ;;
esac
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

# A data directory with the local server and two named ones, one of them
# outside ASCII, made by the installed dirctl.
export NNOTES_DATA=$work/data
for db in "Zürich/Acme names.nsf" "東京/Acme people.nsf" "Alpha/Acme names.nsf" \
    "Alpha/Acme archive.nsf" " local.nsf"; do
    "$prefix/bin/dirctl" create "${db% *}" "${db##* }" >>"$work/dirctl.log" 2>&1 ||
        { cat "$work/dirctl.log" >&2; exit 1; }
done
printf '%s\n' local.nsf 'Alpha/Acme!!archive.nsf' 'Alpha/Acme!!names.nsf' \
    'Zürich/Acme!!names.nsf' '東京/Acme!!people.nsf' >"$work/expected"

for how in pc cmake; do
    program=$work/$how/list-databases
    real_lib=$(realpath "$(dirname "$pc")/../libnnotes.so.1")
    loaded=$(ldd "$program" | sed -n 's/^[[:space:]]*libnnotes\.so\.1 => \([^ ]*\) .*/\1/p')
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$real_lib" ] ||
        { echo "$how: list-databases does not load $real_lib:" >&2; ldd "$program" >&2; exit 1; }
    "$program" >"$work/$how.out" || { echo "$how: list-databases failed" >&2; exit 1; }
    diff -u "$work/expected" "$work/$how.out" || { echo "$how: wrong listing" >&2; exit 1; }
done
echo "list-databases built with pkg-config and with find_package against $prefix: both list the 5 databases"
