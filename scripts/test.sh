#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh              the plain build, in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UBSan, in build-asan/
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
if [ "${1:-}" = "--sanitize" ]; then
    dir="$top/build-asan"
    ssodir_build "$dir" -DSSODIR_SANITIZE=ON -DSSODIR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
else
    dir="$top/build"
    ssodir_build "$dir"
fi
cd "$dir"
echo "Running every test with ctest (about a minute on $(nproc) cores; more on fewer)..."
# The PostgreSQL runs need a throwaway server of the postgresql-15 package.
if bash "$top/scripts/pg.sh" available; then
    bash "$top/scripts/pg.sh" run -- ctest --output-on-failure -j"$(nproc)" --timeout 600
else
    echo "test.sh: postgresql-15 is not installed: the PostgreSQL tests are SKIPPED" \
        "(install it with: bash scripts/pg.sh install)" >&2
    ctest --output-on-failure -j"$(nproc)" --timeout 600
fi
