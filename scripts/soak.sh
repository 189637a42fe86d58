#!/usr/bin/env bash
# The soak: 16 setsso loops, two writers of whole names, two names loops and
# two import loops on one directory at once, for the given number of seconds
# (default 600), then the checks (see tests/reliability/soak.cpp).
#   scripts/soak.sh [seconds]
# Builds into build/ first.  Exit status 1 when anything was lost or torn.
set -eu
seconds=${1:-600}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
ssodir_build "$top/build"
"$top/build/tests/reliability/soak" "$seconds"
