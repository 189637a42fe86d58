#!/usr/bin/env bash
# Runs console_test under a pseudo-terminal (util-linux's script), which
# Wine makes the console of the program: its output goes to a file, the
# console stays the terminal's, and the test reads back its screen.
#   console_test.sh WINE-RUN CONSOLE-TEST [GTEST OPTIONS]
set -u
run=$1
test=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
script -qec "$(printf '%q ' "$run" "$test" "$@") >$(printf '%q' "$log") 2>&1" /dev/null >/dev/null </dev/null
status=$?
cat "$log"
exit $status
