#!/usr/bin/env bash
# Times names over generated directories (default 10,000, 100,000 and
# 1,000,000 persons) beside what SQLite itself takes for the same summaries,
# as ratios of paired runs: the two commands take turns, each pair gives
# one ratio, and the median of the ratios is printed beside the median
# times, so that a machine whose speed drifts weighs on both alike.
#   scan   the sqlite3 shell reading every live document's summary and
#          nothing more: SELECT sum(length(summary)) FROM notes WHERE ...
#   floor  bench/names_floor: the same cache as names, straight from the
#          database file with as little work as that takes (a yardstick,
#          not a tool); its cache is checked against names'
#   admin  the lines names writes, by the SQL an administrator would write
#          (admin_names.sql); its output is checked against names' cache
# names runs held to one core (taskset) and free on every core, the scan
# and the floor (one thread each) held to the same core.  The import is
# timed beside the same rows copied by SQL alone (INSERT statements) into an
# empty database of the same layout, in one transaction; BENCH_IMPORT=0
# leaves that out.
#
#   bench/names_bench.sh [BUILD_DIR [SIZES...]]
#
# RUNS pairs per ratio (default 11; 3 above 1,000,000 persons).  names'
# peak resident memory (MiB) is the largest of its runs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
[ $# -gt 0 ] && shift
sizes=${*:-10000 100000 1000000}
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- sqlite3 time util-linux || exit 1
core=$(taskset -cp $$ | sed 's/.*: //; s/[,-].*//')
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$top/bench/paired.sh"

# us COMMAND...: one run's wall time in microseconds, by bash's own clock,
# its standard output in $work/out.
us() {
    local s e
    s=${EPOCHREALTIME/[.,]/}
    "$@" >"$work/out"
    e=${EPOCHREALTIME/[.,]/}
    echo $((e - s))
}

# peak COMMAND...: the command's peak resident memory in MiB (GNU time).
peak() {
    /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null
    awk '{printf "%.1f", $1 / 1024}' "$work/time"
}

printf '%9s %8s %8s %6s %8s %8s %7s %8s %7s %8s %7s %8s %7s\n' persons import_s sqlcopy_s \
    MiB names1_s scan1_s ratio1 names_s ratio floor1_s ratiof admin_s admin/n
for n in $sizes; do
    runs=${RUNS:-$([ "$n" -gt 1000000 ] && echo 3 || echo 11)}
    data="$work/data"
    rm -rf "$data"
    mkdir -m 700 "$data"
    export NNOTES_DATA=$data
    "$build/tools/dirctl" create Bench names.nsf 2>/dev/null
    "$build/bench/gen_persons" "$n" >"$work/persons.csv"
    start=$(date +%s.%N)
    "$build/tools/dirctl" import Bench names.nsf "$work/persons.csv" 2>/dev/null
    import=$(awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $start}")
    rm -f "$work/persons.csv"
    db=$(echo "$data"/db-*.sqlite)
    sqlcopy=-
    if [ "${BENCH_IMPORT:-1}" != 0 ]; then
        # The same rows by SQL alone: the imported file's rows as INSERT
        # statements, replayed into an empty file of the same layout in one
        # transaction.
        rm -f "$work/copy.sqlite"*
        sqlite3 "$db" .schema | sqlite3 "$work/copy.sqlite" "PRAGMA page_size=16384" "PRAGMA journal_mode=WAL" >/dev/null
        sqlite3 "$db" .schema | sqlite3 "$work/copy.sqlite"
        { echo "PRAGMA synchronous=FULL;"; echo "BEGIN;"
          for t in meta notes items; do sqlite3 "$db" ".mode insert $t" "SELECT * FROM $t"; done
          echo "COMMIT;"; } >"$work/rows.sql"
        start=$(date +%s.%N)
        sqlite3 "$work/copy.sqlite" <"$work/rows.sql"
        sqlcopy=$(awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $start}")
        rm -f "$work/rows.sql" "$work/copy.sqlite"*
    fi
    cache="$work/cache.txt"
    scan=(sqlite3 "$db" "SELECT sum(length(summary)) FROM notes WHERE deleted = 0 AND class = 1;")
    read -r n1 s1 r1 <<<"$(paired "$runs" taskset -c "$core" "$build/names/names" Bench "$cache" -- \
        taskset -c "$core" "${scan[@]}")"
    read -r na _ ra <<<"$(paired "$runs" "$build/names/names" Bench "$cache" -- \
        taskset -c "$core" "${scan[@]}")"
    read -r f1 _ rf <<<"$(paired "$runs" taskset -c "$core" "$build/bench/names_floor" "$db" "$work/floor.txt" -- \
        taskset -c "$core" "${scan[@]}")"
    cmp -s "$cache" "$work/floor.txt" || echo "note: names_floor's cache differs from names' ($n persons)" >&2
    as=$(us sqlite3 "$db" ".read $top/bench/admin_names.sql")
    tr -d '\r' <"$cache" | cmp -s - "$work/out" || echo "note: the SQL's lines differ from names' cache" >&2
    mib=$(peak "$build/names/names" Bench "$cache")
    printf '%9s %8s %8s %6s %8.3f %8.3f %7s %8.3f %7s %8.3f %7s %8.3f %7.1f\n' "$n" "$import" "$sqlcopy" "$mib" \
        "$n1" "$s1" "$r1" "$na" "$ra" "$f1" "$rf" "$(awk "BEGIN{print $as / 1e6}")" \
        "$(awk "BEGIN{print $as / 1e6 / $na}")"
done
