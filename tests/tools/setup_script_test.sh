#!/usr/bin/env bash
# scripts/setup.sh as a normal user (nobody, when the tests run as root):
# the apt-get line it prints for missing packages updates the package lists
# first, and a build folder it cannot write (left by a run as root) is named
# with what to do about it.
#   setup_script_test.sh SOURCE_DIR
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts" "$work/bin" "$work/build"
cp "$1/scripts/setup.sh" "$work/scripts/"
chmod -R a+rX "$work"
if [ "$(id -u)" -eq 0 ]; then
    user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
else
    user=()
    chmod 555 "$work/build"
fi
fail() {
    echo "FAILED: $1" >&2
    echo "$out" >&2
    exit 1
}

# dpkg-query that knows no package: every one is missing.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod 755 "$work/bin/dpkg-query"
if out=$("${user[@]}" env PATH="$work/bin:$PATH" bash -c ". $work/scripts/setup.sh" 2>&1); then
    fail "setup.sh went on with every package missing"
fi
echo "$out" | grep -qF "apt-get update && apt-get install -y cmake ninja-build" ||
    fail "the printed line does not update the package lists"

if out=$("${user[@]}" bash -c "top=$work; . $work/scripts/setup.sh; ssodir_build $work/build" 2>&1); then
    fail "ssodir_build went on in a folder it cannot write"
fi
echo "$out" | grep -qF "cannot write" || fail "no word of the folder that cannot be written"
echo "$out" | grep -qF "chown -R" || fail "no chown line"
echo "$out" | grep -qF "rm -rf $work/build" || fail "no rm line"
echo "setup.sh messages: ok"
