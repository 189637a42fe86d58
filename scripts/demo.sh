#!/usr/bin/env bash
# The main job on the embedded store: builds the tools and libnnotes, loads
# the sample directory into a fresh data folder under build/, runs names on
# it and shows the name cache it wrote.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
# SSODIR_NO_BUILD=1 takes build/ as it stands, already built: no package
# check and no build.  The README's test runs the demo so, on a built tree.
if [ "${SSODIR_NO_BUILD:-}" != 1 ]; then
    . "$top/scripts/setup.sh"
    ssodir_build "$build"
fi

data="$build/demo-data"
cache="$build/demo-names.txt"
rm -rf "$data"
mkdir -m 700 "$data"
bash "$top/examples/load-sample.sh" "$data" "$build"

echo
echo "\$ NNOTES_DATA=build/demo-data build/names/names Alpha/Acme build/demo-names.txt"
status=0
NNOTES_DATA=$data "$build/names/names" "Alpha/Acme" "$cache" || status=$?
echo "exit code $status; the cache file (lines end in CR LF):"
echo
cat "$cache"
exit $status
