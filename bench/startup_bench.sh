#!/usr/bin/env bash
# Times what a short run of the tools pays to start, beside the sqlite3
# shell doing the least of the same work, each held to one core:
#   names printing its usage           vs  sqlite3 :memory: 'select 1'
#   one setsso update                  vs  one sqlite3 process making the same
#                                          durable change (BEGIN IMMEDIATE, the
#                                          statements, COMMIT, synchronous FULL)
#   dirctl where                       (what dirctl's own start costs)
#   16 setsso processes side by side,  vs  16 sqlite3 processes doing the same,
#   each making 50 updates in a row        each waiting out the others' locks
#
#   bench/startup_bench.sh [BUILD_DIR [RUNS [PERSONS [ROUNDS]]]]
#
# Each figure is the median wall time of RUNS (default 51) runs, taken in
# turn with its yardstick (A B A B ...), in milliseconds; the side by side
# figure is the median of ROUNDS (default 5) rounds, also taken in turn.
# PERSONS (default 1000) must be at least 800 for that one.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-51}
persons=${3:-1000}
rounds=${4:-5}
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- sqlite3 util-linux || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-startup-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export NNOTES_DATA=$work/data
mkdir -m 700 "$NNOTES_DATA"
"$build/tools/dirctl" create Bench names.nsf >/dev/null 2>&1
"$build/bench/gen_persons" "$persons" | "$build/tools/dirctl" import Bench names.nsf - >/dev/null 2>&1
db=$(echo "$NNOTES_DATA"/db-*.sqlite)
# This shell and so every run held to the first core it may use.
core=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
taskset -pc "$core" $$ >/dev/null

# The sqlite3 process's version of one setsso update of note $1 to $2.
update_sql() {
    cat <<SQL
PRAGMA synchronous=FULL;
BEGIN IMMEDIATE;
UPDATE notes SET sequence = sequence + 1,
  modified = CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER) WHERE note_id = $1;
INSERT OR REPLACE INTO items(note_id, seq, summary, type, name, value)
  VALUES($1, coalesce((SELECT seq FROM items WHERE note_id = $1 AND name = 'SSOName'),
                      (SELECT max(seq) + 1 FROM items WHERE note_id = $1)), 1, 1280, 'SSOName', '$2');
COMMIT;
SQL
}

# us COMMAND...: one run's wall time in microseconds (bash's own clock, so
# that no other process is timed with it).
us() {
    local s e
    s=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null 2>&1 || true
    e=${EPOCHREALTIME/[.,]/}
    echo $((e - s))
}

median() {
    sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}'
}

# pair NAME A-COMMAND -- B-COMMAND: the medians of A and B, run in turn.
pair() {
    local name=$1
    shift
    local a=() b=()
    while [ "$1" != -- ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    : >"$work/a"
    : >"$work/b"
    for i in $(seq "$runs"); do
        us "${a[@]//@I@/$((i % persons + 1))}" >>"$work/a"
        if [ ${#b[@]} -gt 0 ]; then
            us "${b[@]//@I@/$((i % persons + 1))}" >>"$work/b"
        fi
    done
    local ma mb
    ma=$(median <"$work/a")
    if [ ${#b[@]} -gt 0 ]; then
        mb=$(median <"$work/b")
        printf '%-34s %9s %9s %7.2f\n' "$name" "$ma" "$mb" "$(awk "BEGIN{print $ma/$mb}")"
    else
        printf '%-34s %9s\n' "$name" "$ma"
    fi
}

# setsso's update and the shell's, one note each run.
for i in $(seq "$persons"); do update_sql "$i" "CN=Bench $i/O=Acme" >"$work/update-$i.sql"; done

printf '%-34s %9s %9s %7s\n' "work, ms (median of $runs)" tool sqlite3 ratio
pair "names printing its usage" "$build/names/names" -- sqlite3 :memory: 'select 1'
pair "one setsso update" "$build/setsso/setsso" Bench @I@ "CN=Bench @I@/O=Acme" \
    -- sqlite3 "$db" ".read $work/update-@I@.sql"
pair "dirctl where" "$build/tools/dirctl" where --

# side WORKERS UPDATES KIND: one round's wall time in microseconds, WORKERS
# processes side by side each updating UPDATES notes of its own in a row,
# with setsso or with the sqlite3 shell (KIND).
side() {
    local workers=$1 updates=$2 kind=$3 s e w j n
    s=${EPOCHREALTIME/[.,]/}
    for w in $(seq 0 $((workers - 1))); do
        (
            for j in $(seq "$updates"); do
                n=$((w * updates + j))
                if [ "$kind" = setsso ]; then
                    "$build/setsso/setsso" Bench "$n" "CN=Bench $n/O=Acme" >/dev/null 2>&1 || echo failed
                else
                    sqlite3 -cmd ".timeout 60000" "$db" ".read $work/update-$n.sql" >/dev/null 2>&1 ||
                        echo failed
                fi
            done
        ) >>"$work/failed" &
    done
    wait
    e=${EPOCHREALTIME/[.,]/}
    echo $((e - s))
}

: >"$work/failed"
: >"$work/a"
: >"$work/b"
for r in $(seq "$rounds"); do
    side 16 50 setsso >>"$work/a"
    side 16 50 sqlite3 >>"$work/b"
done
ma=$(median <"$work/a")
mb=$(median <"$work/b")
printf '%-34s %9s %9s %7.2f\n' "16 side by side x 50 updates" "$ma" "$mb" "$(awk "BEGIN{print $ma/$mb}")"
[ ! -s "$work/failed" ] || echo "$(wc -l <"$work/failed") updates failed" >&2
