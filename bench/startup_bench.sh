#!/usr/bin/env bash
# Times what a short run of the tools pays to start, beside the sqlite3
# shell doing the least of the same work, each held to one core:
#   names printing its usage           vs  sqlite3 :memory: 'select 1'
#   one setsso update                  vs  one sqlite3 process making the same
#                                          durable change (BEGIN IMMEDIATE, the
#                                          statements, COMMIT, synchronous FULL)
#   dirctl where                       (what dirctl's own start costs)
#
#   bench/startup_bench.sh [BUILD_DIR [RUNS [PERSONS]]]
#
# Each figure is the median wall time of RUNS (default 51) runs, taken in
# turn with its yardstick (A B A B ...), in milliseconds.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-51}
persons=${3:-1000}
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
for tool in sqlite3 taskset; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install sqlite3 util-linux)" >&2; exit 1; }
done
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
