#!/usr/bin/env bash
# Runs every fuzz target of tests/fuzz at once, each for the given number of
# seconds (default 600), with clang's libFuzzer, AddressSanitizer and UBSan.
#   scripts/fuzz.sh [seconds]
# The build goes to build-fuzz/, the inputs each run finds to
# build-fuzz/corpus/NAME (the committed seeds in tests/fuzz/corpus/NAME are
# only read).  An input that breaks a target is copied into
# tests/fuzz/corpus/NAME, where every test run replays it from then on:
# commit it with the fix.  Exit status 1 when any target broke.
set -eu
seconds=${1:-600}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"

# clang 14 and its runtime libraries, libFuzzer among them.
ssodir_install "usually under a minute" -- clang-14 libclang-rt-14-dev || exit 1

dir="$top/build-fuzz"
targets="texthelp summary csv monitor ldif"
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$dir" -G Ninja -DSSODIR_FUZZ=ON \
    -DSSODIR_WERROR=ON -DSSODIR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target $(for t in $targets; do printf '%s_fuzz ' "$t"; done) >/dev/null

status=0
for t in $targets; do
    mkdir -p "$dir/corpus/$t" "$dir/crashes/$t"
    rm -f "$dir/crashes/$t"/*
    (
        cd "$dir/crashes/$t"
        "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/crashes/$t/" \
            "$dir/corpus/$t" "$top/tests/fuzz/corpus/$t" >"$dir/fuzz-$t.log" 2>&1
    ) &
done
for t in $targets; do
    wait -n || true
done
for t in $targets; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz-$t.log" | tail -1)
    found=$(ls "$dir/crashes/$t" 2>/dev/null | head -1)
    if [ -n "$found" ]; then
        status=1
        for f in "$dir/crashes/$t"/*; do
            cp "$f" "$top/tests/fuzz/corpus/$t/"
        done
        echo "$t: BROKEN after ${runs:-?} runs; input kept as tests/fuzz/corpus/$t/$found"
        grep -m1 -E "property broken|ERROR: (Address|Undefined|libFuzzer)|runtime error" \
            "$dir/fuzz-$t.log" || true
    elif ! grep -q '^Done ' "$dir/fuzz-$t.log"; then
        status=1
        echo "$t: did not run to its end; see $dir/fuzz-$t.log"
    else
        echo "$t: ${runs:-?} runs in ${seconds} s, corpus $(ls "$dir/corpus/$t" | wc -l) inputs, nothing broke"
    fi
done
exit $status
