#!/usr/bin/env bash
# The reliability suite beyond the ordinary test run (which already replays
# the fuzz corpora and runs the power-loss, I/O-error and a short kill test):
#   scripts/reliability-ci.sh          CI: each fuzz target 30 s, 200 kills, a 20 s soak
#                                      on SQLite and one on PostgreSQL, the failover
#                                      test with one kill and one pause of the leader
#   scripts/reliability-ci.sh --long   10 min per fuzz target, 5,000 kills,
#                                      20 torn images per power-cut point under each
#                                      model of the folder's names (lax, strict),
#                                      a 10 min soak on each backend, the failover
#                                      test with three kills and three pauses, and
#                                      dirctl sync against its model for 40 seeds
#                                      (ctest runs 3)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--long" ]; then
    fuzz_seconds=600 kills=5000 torn_rounds=20 soak_seconds=600 failover=--long
else
    fuzz_seconds=30 kills=200 torn_rounds=0 soak_seconds=20 failover=
fi
. "$top/scripts/setup.sh"
ssodir_build "$top/build"

echo "== fuzzing, ${fuzz_seconds} s per target"
bash "$top/scripts/fuzz.sh" "$fuzz_seconds"

# The kills in as many shards as there are cores (at most 8), each on a
# directory of its own.
shards=$(nproc)
[ "$shards" -gt 8 ] && shards=8
echo "== $kills kills in $shards shards"
pids=""
for s in $(seq 1 "$shards"); do
    n=$(( kills / shards + (s <= kills % shards ? 1 : 0) ))
    "$top/build/tests/reliability/kill_test" --kills="$n" --seed="$s" \
        >"$top/build/kill-$s.log" 2>&1 &
    pids="$pids $!"
done
failed=0
for p in $pids; do
    wait "$p" || failed=1
done
cat "$top/build"/kill-*.log | grep -E '^kills:|Failure|^kill ' || true
if [ "$failed" -ne 0 ]; then
    echo "kill test FAILED (logs: build/kill-*.log)" >&2
    exit 1
fi

if [ "$torn_rounds" -gt 0 ]; then
    # Each model of the folder's names on its own, side by side: lax (a
    # name is made or removed at once) and strict (only once its folder is
    # synced).
    echo "== power cuts, $torn_rounds torn images per cut point, lax and strict names"
    pids=""
    for model in Lax Strict; do
        RELIABILITY_TORN_ROUNDS=$torn_rounds "$top/build/tests/reliability/storage_fault_test" \
            --gtest_filter="Names/PowerLoss.*/$model" >"$top/build/power-loss-$model.log" 2>&1 &
        pids="$pids $!"
    done
    failed=0
    for p in $pids; do
        wait "$p" || failed=1
    done
    for model in Lax Strict; do
        log="$top/build/power-loss-$model.log"
        if ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
            failed=1
        fi
        grep '^power loss' "$log" || true
    done
    if [ "$failed" -ne 0 ]; then
        cat "$top/build"/power-loss-*.log
        exit 1
    fi
fi

if [ "$torn_rounds" -gt 0 ]; then
    echo "== dirctl sync against its model, --long"
    PATH=/usr/sbin:$PATH bash "$top/tests/dirctl/ldap_sync_model_test.sh" "$top/build/tools/dirctl" \
        "$top/build/setsso/setsso" "$top/tools/dirctl/ldap/ssodir.schema" --long
fi

echo "== soak, ${soak_seconds} s"
"$top/build/tests/reliability/soak" "$soak_seconds"

echo "== soak on PostgreSQL, ${soak_seconds} s"
bash "$top/scripts/soak.sh" --postgres "$soak_seconds"

# A three-node Patroni cluster whose leader is killed and paused under load
# (docs/high-availability.md); its packages come from cluster.sh install.
echo "== failover"
bash "$top/scripts/cluster.sh" install
bash "$top/tests/reliability/failover_test.sh" $failover "$top/build"
