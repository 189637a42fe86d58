#!/usr/bin/env bash
# Measures what the charts of docs/figures/ show, writes their data files
# there and draws them with gnuplot (bench/charts.gp):
#
#   bench/charts.sh names [BUILD_DIR [SIZES...]]   # default: build/, 10000 100000 1000000 10000000
#   bench/charts.sh setsso [BUILD_DIR [PERSONS [RUNS]]]   # default: build/, 10000 51
#   bench/charts.sh draw                           # the SVGs again from the data files
#
# names: for each size, one generated directory (gen_persons N) imported
# into a SQLite folder and into a database of a throwaway PostgreSQL server
# (scripts/pg.sh, fsync on), and the median wall time of
#   names on SQLite           names on PostgreSQL
#   admin_names.sql, sqlite3  admin_names_pg.sql, psql      (the same lines)
#   summary scan, sqlite3     summary scan, psql
#   names_floor               psql COPY of the rows names reads, binary
# where the summary scan is the database reading every live document's
# summary and nothing more (SELECT sum(length(summary)) FROM notes ...),
# names_floor the same cache as names straight from the SQLite file with as
# little work as that takes (bench/names_floor.cpp), and the COPY the rows
# the backend reads, sent to psql (\copy (SELECT note_id, summary ...)).
# Each is timed held to one core (taskset; on PostgreSQL the server's
# processes too) into names-1core.dat, and free on every core into
# names-allcores.dat.  Up to 100,000 persons the median is of 5 runs, up to
# 1,000,000 of 3, above that one run; the runs of the six take turns.
#
# setsso: the median and quartiles of RUNS runs of one setsso update and of
# one sqlite3 or psql process making the same durable change (one
# transaction: the note row's new sequence and time, the SSOName item), on a
# directory of PERSONS persons on each backend, into setsso.dat.
#
# CHARTS_CORE picks the core of the one-core runs (default: the last this
# shell may use), CHARTS_DIR the folder of the data files and charts
# (default docs/figures), TMPDIR the scratch folder's parent (default /tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/packages.sh"
figures=${CHARTS_DIR:-$top/docs/figures}
what=${1:-}
[ $# -gt 0 ] && shift

# draw: the three SVGs from the data files, each opening with the command
# that made its data.
draw() {
    ssodir_install "usually under a minute" -- gnuplot-nox || exit 1
    gnuplot -e "dir='$figures'" "$top/bench/charts.gp"
    local chart data
    for chart in names-1core names-allcores setsso; do
        data=$figures/$chart.dat
        [ -f "$data" ] || continue
        # The data file's first line, "# made by: COMMAND", as an XML comment
        # after the SVG's declaration.
        sed -i "1a <!-- $(head -n 1 "$data" | sed 's/^# //; s/--/- -/g; s/[&|\\]/\\&/g') -->" \
            "$figures/$chart.svg"
    done
}

if [ "$what" = draw ]; then
    draw
    exit 0
fi
if [ "$what" != names ] && [ "$what" != setsso ]; then
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
build=$(cd "${1:-$top/build}" && pwd)
[ $# -gt 0 ] && shift
[ -n "${EPOCHREALTIME:-}" ] || { echo "needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
ssodir_install "usually under a minute" -- sqlite3 util-linux gnuplot-nox || exit 1
bash "$top/scripts/pg.sh" available ||
    { echo "needs postgresql-15 (bash scripts/pg.sh install)" >&2; exit 1; }
psql=(/usr/lib/postgresql/15/bin/psql -X -q -A -t -v ON_ERROR_STOP=1)
allowed=$(taskset -p $$ | sed 's/.*: //')
core=${CHARTS_CORE:-$(taskset -cp $$ | sed 's/.*: //; s/.*[,-]//')}
mkdir -p "$figures"
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-charts-XXXXXX")
chmod 755 "$work"
trap 'bash "$top/scripts/pg.sh" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
server=$(SSODIR_PG_FSYNC=on bash "$top/scripts/pg.sh" start "$work/pg")
postmaster=$(head -n 1 "$work/pg/data/postmaster.pid")

# us COMMAND...: one run's wall time in microseconds, by bash's own clock,
# with the command's output in $work/out.
us() {
    local s e
    s=${EPOCHREALTIME/[.,]/}
    "$@" >"$work/out"
    e=${EPOCHREALTIME/[.,]/}
    echo $((e - s))
}

# quantile Q: the Q-quantile (nearest rank) of the microseconds on standard
# input, in the unit of $unit (1e6 for seconds, 1e3 for milliseconds).
quantile() {
    sort -n | awk -v q="$1" -v unit="$unit" '{a[NR] = $1}
        END {i = int(q * (NR - 1) + 0.5) + 1; printf "%.4f", a[i] / unit}'
}

# directory N NAME: a fresh SQLite folder $work/NAME and PostgreSQL
# database NAME of the same N generated persons, imported side by side;
# sets sqlite_data, sqlite_db, pg_data and db_id.
directory() {
    local n=$1 name=$2
    sqlite_data=$work/$name
    pg_data=${server%/*}/$name
    rm -rf "$sqlite_data"
    mkdir -m 700 "$sqlite_data"
    "${psql[@]}" -d "$server" -c "SET client_min_messages = warning" \
        -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" -c "CREATE DATABASE $name"
    "$build/bench/gen_persons" "$n" >"$work/persons.csv"
    NNOTES_DATA=$sqlite_data "$build/tools/dirctl" create Bench names.nsf >/dev/null 2>&1
    NNOTES_DATA=$pg_data "$build/tools/dirctl" create Bench names.nsf >/dev/null 2>&1
    NNOTES_DATA=$sqlite_data "$build/tools/dirctl" import Bench names.nsf "$work/persons.csv" \
        >/dev/null 2>"$work/import-sqlite.log" &
    local sqlite_import=$!
    NNOTES_DATA=$pg_data "$build/tools/dirctl" import Bench names.nsf "$work/persons.csv" \
        >/dev/null 2>"$work/import-pg.log" ||
        { cat "$work/import-pg.log" >&2; exit 1; }
    wait "$sqlite_import" || { cat "$work/import-sqlite.log" >&2; exit 1; }
    rm -f "$work/persons.csv"
    "${psql[@]}" -d "$pg_data" -c "VACUUM ANALYZE"
    sqlite_db=$(echo "$sqlite_data"/db-*.sqlite)
    db_id=$("${psql[@]}" -d "$pg_data" -c "SELECT db_id FROM nnotes.databases")
}

# pinned CMD...: CMD held to the one core.
pinned() {
    taskset -c "$core" "$@"
}

if [ "$what" = names ]; then
    sizes=${*:-10000 100000 1000000 10000000}
    made="# made by: bench/charts.sh names ${build#"$top"/} $sizes"
    header="# persons names_sqlite admin_sqlite3 scan_sqlite3 names_pg admin_psql scan_psql floor_sqlite copy_psql (seconds, median)"
    for mode in 1core allcores; do
        { echo "$made"
          echo "# $(nproc --all) cores, $(if [ $mode = 1core ]; then echo "held to core $core"; else echo "all free"; fi); $(date -u +%Y-%m-%d)"
          echo "$header"; } >"$figures/names-$mode.dat"
    done
    scan_sql="SELECT sum(length(summary)) FROM notes WHERE deleted = 0 AND class = 1"
    unit=1e6
    for n in $sizes; do
        directory "$n" bench
        scan_pg="SELECT sum(length(summary)) FROM nnotes.notes WHERE db_id = $db_id AND NOT deleted AND class = 1"
        copy_pg="\\copy (SELECT note_id, summary FROM nnotes.notes WHERE db_id = $db_id AND NOT deleted AND class & 1 <> 0 ORDER BY note_id) TO '/dev/null' WITH (FORMAT binary)"
        runs=1
        [ "$n" -le 1000000 ] && runs=3
        [ "$n" -le 100000 ] && runs=5
        for mode in 1core allcores; do
            # The server's new processes take the postmaster's core set: the
            # backend of each connection and its parallel workers.
            if [ $mode = 1core ]; then
                run=(pinned)
                taskset -pc "$core" "$postmaster" >/dev/null
            else
                run=()
                taskset -p "$allowed" "$postmaster" >/dev/null
            fi
            for k in 1 2 3 4 5 6 7 8; do : >"$work/t$k"; done
            for r in $(seq "$runs"); do
                NNOTES_DATA=$sqlite_data us "${run[@]}" "$build/names/names" Bench "$work/cache.txt" >>"$work/t1"
                us "${run[@]}" sqlite3 "$sqlite_db" ".read $top/bench/admin_names.sql" >>"$work/t2"
                [ "$r" -gt 1 ] || tr -d '\r' <"$work/cache.txt" | cmp -s - "$work/out" ||
                    echo "note: sqlite3's lines differ from names' cache ($n persons)" >&2
                us "${run[@]}" sqlite3 "$sqlite_db" "$scan_sql" >>"$work/t3"
                NNOTES_DATA=$pg_data us "${run[@]}" "$build/names/names" Bench "$work/cache.txt" >>"$work/t4"
                us "${run[@]}" "${psql[@]}" -d "$pg_data" -v db="$db_id" -f "$top/bench/admin_names_pg.sql" >>"$work/t5"
                [ "$r" -gt 1 ] || tr -d '\r' <"$work/cache.txt" | cmp -s - "$work/out" ||
                    echo "note: psql's lines differ from names' cache ($n persons)" >&2
                us "${run[@]}" "${psql[@]}" -d "$pg_data" -c "$scan_pg" >>"$work/t6"
                us "${run[@]}" "$build/bench/names_floor" "$sqlite_db" "$work/floor.txt" >>"$work/t7"
                us "${run[@]}" "${psql[@]}" -d "$pg_data" -c "$copy_pg" >>"$work/t8"
            done
            row=$n
            for k in 1 2 3 4 5 6 7 8; do row="$row $(quantile 0.5 <"$work/t$k")"; done
            echo "$row" >>"$figures/names-$mode.dat"
            echo "names-$mode: $row"
        done
        taskset -p "$allowed" "$postmaster" >/dev/null
        rm -rf "$sqlite_data"
        "${psql[@]}" -d "$server" -c "DROP DATABASE bench WITH (FORCE)"
    done
else
    persons=${1:-10000}
    runs=${2:-51}
    directory "$persons" bench
    # Note IDs of persons, to update one after another.
    NNOTES_DATA=$sqlite_data "$build/names/names" Bench "$work/cache.txt"
    awk '{print $1}' "$work/cache.txt" >"$work/ids"
    count=$(wc -l <"$work/ids")
    # The sqlite3 and psql versions of one update: NOTEID VALUE.
    sqlite_update() {
        sqlite3 "$sqlite_db" <<SQL
.timeout 5000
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
    psql_update() {
        "${psql[@]}" -d "$pg_data" <<SQL
BEGIN;
UPDATE nnotes.notes SET sequence = sequence + 1,
  modified = (extract(epoch FROM clock_timestamp()) * 1000000)::bigint
  WHERE db_id = $db_id AND note_id = $1;
INSERT INTO nnotes.items(db_id, note_id, seq, summary, type, name, value)
  VALUES($db_id, $1, coalesce((SELECT seq FROM nnotes.items WHERE db_id = $db_id AND note_id = $1 AND name = 'SSOName'),
                              (SELECT max(seq) + 1 FROM nnotes.items WHERE db_id = $db_id AND note_id = $1)),
         true, 1280, 'SSOName', convert_to('$2', 'UTF8'))
  ON CONFLICT (db_id, note_id, seq) DO UPDATE SET value = excluded.value;
COMMIT;
SQL
    }
    for k in 1 2 3 4; do : >"$work/t$k"; done
    for r in $(seq "$runs"); do
        id=$(sed -n "$((r % count + 1))p" "$work/ids")
        NNOTES_DATA=$sqlite_data us "$build/setsso/setsso" Bench "$id" "CN=Bench $r/O=Acme" >>"$work/t1"
        us sqlite_update "$id" "CN=Bench $r/O=Acme" >>"$work/t2"
        NNOTES_DATA=$pg_data us "$build/setsso/setsso" Bench "$id" "CN=Bench $r/O=Acme" >>"$work/t3"
        us psql_update "$id" "CN=Bench $r/O=Acme" >>"$work/t4"
    done
    unit=1e3
    {
        echo "# made by: bench/charts.sh setsso ${build#"$top"/} $persons $runs"
        echo "# $(nproc --all) cores, $persons persons, $runs runs each in turn, server fsync on; $(date -u +%Y-%m-%d)"
        echo "# what median_ms q1_ms q3_ms tool(0)/yardstick(1)"
        k=1
        for label in '"setsso\nSQLite"' '"sqlite3\nSQLite"' '"setsso\nPostgreSQL"' '"psql\nPostgreSQL"'; do
            echo "$label $(quantile 0.5 <"$work/t$k") $(quantile 0.25 <"$work/t$k") $(quantile 0.75 <"$work/t$k") $(((k + 1) % 2))"
            k=$((k + 1))
        done
    } >"$figures/setsso.dat"
    cat "$figures/setsso.dat"
fi
draw
