#!/usr/bin/env bash
# The directory on PostgreSQL: times, on a throwaway server of scripts/pg.sh
# (or the server of PG_BENCH_URI), with N generated persons (default
# 1,000,000):
#   import  dirctl import of the generated CSV
#   names   names over the server, beside psql streaming the same rows
#           (\copy (SELECT note_id, summary ...) TO '/dev/null', in text
#           and in binary), on all cores and, on the throwaway server,
#           held to one core with the server's processes (median times and
#           the median ratio of 5 paired runs)
#   setsso  one setsso run, beside one psql process making one UPDATE of a
#           note row (the median of 21 runs each, in turn)
#   copy    dirctl copy of the database to a SQLite folder and from there
#           into a second PostgreSQL database (BENCH_COPY=0 leaves it out)
#
#   bench/pg_bench.sh [BUILD_DIR [N]]
#
# names' peak resident memory (MiB) is the largest of five runs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
n=${2:-1000000}
if [ -z "${PG_BENCH_URI:-}" ] && [ -z "${SSODIR_PG_URI:-}" ]; then
    SSODIR_PG_FSYNC=on exec bash "$top/scripts/pg.sh" run -- bash "$0" "$build" "$n"
fi
uri=${PG_BENCH_URI:-$SSODIR_PG_URI}
psql="/usr/lib/postgresql/15/bin/psql -X -q -A -t -v ON_ERROR_STOP=1"
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- time || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-pgbench-XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
db=bench$$
$psql -d "$uri" -c "CREATE DATABASE $db"
$psql -d "$uri" -c "CREATE DATABASE ${db}_copy"
trap '$psql -d "$uri" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)"; $psql -d "$uri" -c "DROP DATABASE IF EXISTS ${db}_copy WITH (FORCE)"; rm -rf "$work"' EXIT
target=${uri%/*}/$db
export NNOTES_DATA=$target

seconds() { awk "BEGIN{printf \"%.2f\", $(date +%s.%N) - $1}"; }

# fastest RUNS COMMAND...: prints "seconds MiB" of the fastest run.
fastest() {
    runs=$1
    shift
    best="" peak=0
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
        read -r secs kib <"$work/time"
        if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
        [ "$kib" -gt "$peak" ] && peak=$kib
    done
    echo "$best $(awk "BEGIN{printf \"%.1f\", $peak/1024}")"
}

# The runs take turns (A B A B ...), so that what the server still does
# after the import (its checkpoint, autovacuum) weighs on both alike.
. "$top/bench/paired.sh"

"$build/tools/dirctl" create Bench names.nsf 2>/dev/null
"$build/bench/gen_persons" "$n" >"$work/persons.csv"
start=$(date +%s.%N)
"$build/tools/dirctl" import Bench names.nsf "$work/persons.csv" 2>/dev/null
import=$(seconds "$start")
$psql -d "$target" -c "VACUUM ANALYZE"

read -r _ nm <<<"$(fastest 5 "$build/names/names" Bench "$work/names.cache")"
rows="SELECT note_id, summary FROM nnotes.notes WHERE db_id = 1 AND NOT deleted AND class & 1 <> 0 ORDER BY note_id"
# The server's new processes take the postmaster's core set: held to one
# core, the backend of each connection shares names' core.
postmaster=
[ -n "${SSODIR_PG_ROOT:-}" ] && postmaster=$(head -n 1 "$SSODIR_PG_ROOT/primary/data/postmaster.pid")
allowed=$(taskset -p $$ | sed 's/.*: //')
core=$(taskset -cp $$ | sed 's/.*: //; s/[,-].*//')
names_lines=()
for mode in allcores 1core; do
    run=()
    if [ $mode = 1core ]; then
        [ -n "$postmaster" ] || continue
        taskset -pc "$core" "$postmaster" >/dev/null
        run=(taskset -c "$core")
    fi
    for format in text binary; do
        with=
        [ $format = binary ] && with=" WITH (FORMAT binary)"
        read -r a b r <<<"$(paired 5 "${run[@]}" "$build/names/names" Bench "$work/names.cache" -- \
            "${run[@]}" $psql -d "$target" -c "\\copy ($rows) TO '/dev/null'$with")"
        names_lines+=("$(printf 'names %-8s    %8.2f s  psql \\copy %-6s %8.2f s  names/psql %s' "$mode" "$a" "$format" "$b" "$r")")
    done
    [ -z "$postmaster" ] || taskset -p "$allowed" "$postmaster" >/dev/null
done

id=$((n / 2))
read -r sso upd _ <<<"$(paired 21 "$build/setsso/setsso" Bench "$id" "CN=Bench/O=Acme" -- \
    $psql -d "$target" -c "UPDATE nnotes.notes SET sequence = sequence + 1 WHERE db_id = 1 AND note_id = $id")"

toSqlite=- toPg=-
if [ "${BENCH_COPY:-1}" != 0 ]; then
    mkdir -m 700 "$work/sqlite"
    start=$(date +%s.%N)
    "$build/tools/dirctl" copy Bench names.nsf "$work/sqlite" 2>/dev/null
    toSqlite=$(seconds "$start")
    start=$(date +%s.%N)
    NNOTES_DATA=$work/sqlite "$build/tools/dirctl" copy Bench names.nsf "${uri%/*}/${db}_copy" 2>/dev/null
    toPg=$(seconds "$start")
fi

printf 'persons %s\n' "$n"
printf 'import          %8s s\n' "$import"
printf 'names peak      %8s MiB\n' "$nm"
printf '%s\n' "${names_lines[@]}"
printf 'setsso          %8.2f ms (median)\n' "$(awk "BEGIN{print $sso * 1000}")"
printf 'psql UPDATE     %8.2f ms (median)  setsso/psql %.2f\n' "$(awk "BEGIN{print $upd * 1000}")" \
    "$(awk "BEGIN{print $sso/$upd}")"
printf 'copy to SQLite  %8s s\n' "$toSqlite"
printf 'copy to server  %8s s\n' "$toPg"
