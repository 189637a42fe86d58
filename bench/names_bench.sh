#!/usr/bin/env bash
# Times names over generated directories of 10,000, 100,000 and 1,000,000
# persons, beside two sqlite3 shell runs on the same database file:
#   floor  reads every item row and nothing more (the least any scan of the
#          directory through SQLite costs): SELECT sum(length(value)) FROM items
#   admin  writes the same lines as names with the SQL an administrator would
#          write (admin_names.sql); its output is checked against names' cache
# names runs unpinned and held to one core (taskset), beside the floor held
# to the same core.  The import is timed beside the same rows copied by SQL
# alone (INSERT statements) into an empty database of the same layout, in one
# transaction.
#
#   bench/names_bench.sh [BUILD_DIR [SIZES...]]
#
# Each figure is the fastest of three runs (wall seconds) and the largest peak
# resident memory (MiB) seen.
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

# measure OUTPUT COMMAND...: runs COMMAND three times with its standard
# output in OUTPUT; prints "seconds MiB".
measure() {
    out=$1
    shift
    best="" peak=0
    for _ in 1 2 3; do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out"
        read -r secs kib <"$work/time"
        if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
        [ "$kib" -gt "$peak" ] && peak=$kib
    done
    echo "$best $(awk "BEGIN{printf \"%.1f\", $peak/1024}")"
}

printf '%9s %8s %8s %8s %9s %8s %8s %8s %9s %11s %11s %11s\n' persons import_s sqlcopy_s names_s names_MiB floor_s admin_s names1_s floor1_s \
    import/sql names1/floor1 admin/names
for n in $sizes; do
    data="$work/data"
    rm -rf "$data"
    mkdir -m 700 "$data"
    export NNOTES_DATA=$data
    "$build/tools/dirctl" create Bench names.nsf 2>/dev/null
    "$build/bench/gen_persons" "$n" >"$work/persons.csv"
    start=$(date +%s.%N)
    "$build/tools/dirctl" import Bench names.nsf "$work/persons.csv" 2>/dev/null
    import=$(awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $start}")
    db=$(echo "$data"/db-*.sqlite)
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
    cache="$work/cache.txt"
    read -r ns nm <<<"$(measure /dev/null "$build/names/names" Bench "$cache")"
    read -r fs _ <<<"$(measure /dev/null sqlite3 "$db" "SELECT sum(length(value)) FROM items;")"
    read -r as _ <<<"$(measure "$work/admin.txt" sqlite3 "$db" ".read $top/bench/admin_names.sql")"
    read -r n1s _ <<<"$(measure /dev/null taskset -c "$core" "$build/names/names" Bench "$cache")"
    read -r f1s _ <<<"$(measure /dev/null taskset -c "$core" sqlite3 "$db" "SELECT sum(length(value)) FROM items;")"
    tr -d '\r' <"$cache" | cmp -s - "$work/admin.txt" || echo "note: the SQL's lines differ from names' cache" >&2
    printf '%9s %8s %8s %8s %9s %8s %8s %8s %9s %11.2f %11.2f %11.2f\n' "$n" "$import" "$sqlcopy" "$ns" "$nm" \
        "$fs" "$as" "$n1s" "$f1s" "$(awk "BEGIN{print $import/$sqlcopy}")" \
        "$(awk "BEGIN{print $n1s/$f1s}")" "$(awk "BEGIN{print $as/$ns}")"
done
