#!/usr/bin/env bash
# Dirctl.DropAsksOnATerminal where script(1) cannot make a pseudo-terminal
# (a container or chroot without /dev/pts): skipped, with script's reason,
# not failed with an empty assertion.
#   no_terminal_test.sh DIRCTL_TEST
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/script" <<'SCRIPT'
#!/bin/sh
echo "script: failed to create pseudo-terminal: No such file or directory" >&2
exit 1
SCRIPT
chmod 755 "$work/script"
out=$(PATH="$work:$PATH" "$1" --gtest_filter=Dirctl.DropAsksOnATerminal 2>&1) || {
    echo "FAILED: the test failed instead of skipping:" >&2
    echo "$out" >&2
    exit 1
}
for expected in "[  SKIPPED ] Dirctl.DropAsksOnATerminal" \
    "no pseudo-terminal can be made: script: failed to create pseudo-terminal: No such file or directory"; do
    grep -qF "$expected" <<<"$out" || {
        echo "FAILED: no line: $expected" >&2
        echo "$out" >&2
        exit 1
    }
done
echo "skipped with the reason: ok"
