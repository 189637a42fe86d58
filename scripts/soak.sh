#!/usr/bin/env bash
# The soak: 16 setsso loops, two writers of whole names, four names loops and
# two import loops on one directory at once, for the given number of seconds
# (default 600), then the checks (see tests/reliability/soak.cpp).
#   scripts/soak.sh [seconds]              on SQLite, in a temporary folder
#   scripts/soak.sh --postgres [seconds]   on a throwaway PostgreSQL 15 server
#                                          (scripts/pg.sh), fsync on
# Builds into build/ first.  Exit status 1 when anything was lost or torn.
set -eu
postgres=""
if [ "${1:-}" = "--postgres" ]; then
    postgres=--postgres
    shift
fi
seconds=${1:-600}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
ssodir_build "$top/build"
if [ -z "$postgres" ]; then
    exec "$top/build/tests/reliability/soak" "$seconds"
fi
bash "$top/scripts/pg.sh" install
# With fsync on, as a real server runs: every acknowledged update on disk.
SSODIR_PG_FSYNC=on exec bash "$top/scripts/pg.sh" run -- \
    "$top/build/tests/reliability/soak" --postgres "$seconds"
