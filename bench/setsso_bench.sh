#!/usr/bin/env bash
# Times one setsso run, and 16 concurrent setsso loops, against sqlite3 shell
# processes that make the same durable change to the same database file:
#   BEGIN IMMEDIATE; the note row's new sequence and time; the SSOName item;
#   COMMIT, with synchronous=FULL in WAL mode, as the engine writes.
# Counts the fsync/fdatasync calls of one run of each with strace.
#
#   bench/setsso_bench.sh [BUILD_DIR [PERSONS [RUNS]]]
#
# Each single-run figure is the median of RUNS (default 51) runs, in
# milliseconds; the concurrent figure is the wall time of 16 loops of 50.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
persons=${2:-10000}
runs=${3:-51}
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- sqlite3 strace || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-setsso-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export NNOTES_DATA=$work/data
mkdir -m 700 "$NNOTES_DATA"
"$build/tools/dirctl" create Bench names.nsf >/dev/null
"$build/bench/gen_persons" "$persons" | "$build/tools/dirctl" import Bench names.nsf - >/dev/null 2>&1
db=$(echo "$NNOTES_DATA"/db-*.sqlite)
setsso=$build/setsso/setsso

# The shell's version of one update: sql_update NOTEID VALUE.
sql_update=$work/sql_update.sh
cat >"$sql_update" <<EOF
#!/bin/sh
exec sqlite3 "$db" <<SQL
.timeout 5000
PRAGMA synchronous=FULL;
BEGIN IMMEDIATE;
UPDATE notes SET sequence = sequence + 1,
  modified = CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER) WHERE note_id = \$1;
INSERT OR REPLACE INTO items(note_id, seq, summary, type, name, value)
  VALUES(\$1, coalesce((SELECT seq FROM items WHERE note_id = \$1 AND name = 'SSOName'),
                      (SELECT max(seq) + 1 FROM items WHERE note_id = \$1)), 1, 1280, 'SSOName', '\$2');
COMMIT;
SQL
EOF
chmod +x "$sql_update"

# median_ms COMMAND...: the median wall time of $runs runs, in milliseconds.
median_ms() {
    for i in $(seq "$runs"); do
        s=$(date +%s%N)
        "$@" "$((i % persons + 1))" "CN=Bench $i/O=Acme" >/dev/null
        echo $((($(date +%s%N) - s) / 1000))
    done | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}'
}

syncs() {
    strace -f -c -e trace=fsync,fdatasync -o "$work/strace" "$@" 7 "CN=Synced/O=Acme" >/dev/null
    awk '/fsync|fdatasync/ {n += $4} END {print n + 0}' "$work/strace"
}

# loops COMMAND...: 16 loops of 50 updates at once; wall seconds.
loops() {
    s=$(date +%s%N)
    for l in $(seq 16); do
        (for i in $(seq 50); do "$@" "$(((l * 50 + i) % persons + 1))" "CN=L$l-$i" >/dev/null 2>&1 || true; done) &
    done
    wait
    awk "BEGIN{printf \"%.2f\", ($(date +%s%N) - $s) / 1e9}"
}

st=$(median_ms "$setsso" Bench)
qt=$(median_ms "$sql_update")
ss=$(syncs "$setsso" Bench)
qs=$(syncs "$sql_update")
sl=$(loops "$setsso" Bench)
ql=$(loops "$sql_update")
printf '%-22s %10s %10s %8s\n' work setsso sqlite3 ratio
printf '%-22s %10s %10s %8.2f\n' "one update, ms" "$st" "$qt" "$(awk "BEGIN{print $st/$qt}")"
printf '%-22s %10s %10s\n' "fsync calls" "$ss" "$qs"
printf '%-22s %10s %10s %8.2f\n' "16 x 50 updates, s" "$sl" "$ql" "$(awk "BEGIN{print $sl/$ql}")"
