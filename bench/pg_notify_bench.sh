#!/usr/bin/env bash
# What the notice of a commit costs a setsso on PostgreSQL: on a throwaway
# server of scripts/pg.sh (fsync on) with PERSONS generated persons, the
# median of RUNS setsso runs (microseconds, each on another note) with the
# trigger that notifies, with it disabled, and with it and one session
# listening on the database's channel, in ROUNDS rounds of the three.
#
#   bench/pg_notify_bench.sh [BUILD_DIR [PERSONS [RUNS [ROUNDS]]]]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
persons=${2:-10000}
runs=${3:-31}
rounds=${4:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-notify-bench-XXXXXX")
chmod 755 "$work"
listener=
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; bash "$top/scripts/pg.sh" stop "$work/pg"; rm -rf "$work"' EXIT
NNOTES_DATA=$(SSODIR_PG_FSYNC=on bash "$top/scripts/pg.sh" start "$work/pg")
export NNOTES_DATA
psql="/usr/lib/postgresql/15/bin/psql -X -q -A -t -v ON_ERROR_STOP=1 -d $NNOTES_DATA"
"$build/tools/dirctl" create Bench names.nsf >/dev/null
"$build/bench/gen_persons" "$persons" | "$build/tools/dirctl" import Bench names.nsf - >/dev/null 2>&1
db=$($psql -c "SELECT db_id FROM nnotes.databases")

median() {
    sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
# The median of RUNS setsso runs, in microseconds.
setsso_runs() {
    for i in $(seq "$runs"); do
        start=$(date +%s%N)
        "$build/setsso/setsso" Bench $((i * 7 + 1)) "CN=Cost $i $RANDOM/O=Acme" >/dev/null
        echo $((($(date +%s%N) - start) / 1000))
    done | median
}
for round in $(seq "$rounds"); do
    with=$(setsso_runs)
    $psql -c "ALTER TABLE nnotes.databases DISABLE TRIGGER databases_notify_change"
    without=$(setsso_runs)
    $psql -c "ALTER TABLE nnotes.databases ENABLE TRIGGER databases_notify_change"
    { echo "LISTEN nnotes_change_$db;"; sleep 3600; } | $psql >/dev/null &
    listener=$!
    sleep 0.5
    listened=$(setsso_runs)
    kill "$listener"
    listener=
    echo "round $round: setsso $with us with the trigger, $without us without, $listened us with a listener"
done
