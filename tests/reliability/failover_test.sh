#!/usr/bin/env bash
# The failover test: the tools against a three-node Patroni cluster
# (scripts/cluster.sh) while its leader is killed and paused, again and
# again.  Every client writes down each call it makes (its start, its end,
# what it sent and what it got back); failover_check.py judges that history
# afterwards against what the directory holds: no acknowledged setsso lost,
# no refused or unsent value present, no import half applied, no name cache
# cut short.  It prints, per fault, the time until the first acknowledged
# write and the writes acknowledged, retried and lost.
#
#   failover_test.sh [--long] [BUILD]     BUILD is the build folder (build/)
#
# The short run (CI) kills the leader once and pauses it once; --long does
# each three times and, as root (the nodes then in network namespaces),
# cuts the leader off the network three times too.  Needs the cluster's
# packages (cluster.sh install).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=1
faults="kill pause"
if [ "${1:-}" = "--long" ]; then
    rounds=3
    shift
    # As root the nodes go into network namespaces of their own, so that the
    # leader can also be cut off the network.
    if [ "$(id -u)" -eq 0 ]; then
        export SSODIR_CLUSTER_NETNS=1
        faults="kill pause partition"
    fi
fi
build=$(cd "${1:-$top/build}" && pwd)
cluster="$top/scripts/cluster.sh"
setsso=$build/setsso/setsso
names=$build/names/names
dirctl=$build/tools/dirctl
server="Alpha/Acme"
writers=8

if ! bash "$cluster" available; then
    echo "failover test: the cluster's packages are missing (bash scripts/cluster.sh install)" >&2
    exit 1
fi

base=${TMPDIR:-/tmp}
[ "$(id -u)" -eq 0 ] && base=/tmp
work=$(mktemp -d "$base/ssodir-failover.XXXXXX")
chmod 0755 "$work"
run=$work/run
mkdir -p "$run/caches"
client_pids=""
keep_work=${SSODIR_FAILOVER_KEEP:-0}

cleanup() {
    local p
    touch "$run/stop" 2>/dev/null || true
    for p in $client_pids; do
        kill "$p" 2>/dev/null || true
    done
    for p in $client_pids; do
        wait "$p" 2>/dev/null || true
    done
    [ "$keep_work" -eq 1 ] && cp -r "$work/cluster" "$run/cluster-logs" 2>/dev/null
    bash "$cluster" stop "$work/cluster" || true
    if [ "${keep_work:-0}" -eq 1 ]; then
        echo "failover test: its history and logs are kept in $run" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { echo "$EPOCHREALTIME"; }

echo "== failover test: a three-node cluster, $writers writers, names and imports;" \
    "$rounds time(s) each of these faults of the leader: $faults"
location=$(bash "$cluster" start "$work/cluster")
# Names reads from a standby where one answers.
replica=${location/target_session_attrs=read-write/target_session_attrs=prefer-standby}
export NNOTES_DATA=$location
# A writer held by a server that hangs gives up after 5 s (status 52), and
# lock waits on the shared notes are shorter than that.
export NNOTES_SERVER_TIMEOUT=5 NNOTES_BUSY_TIMEOUT=2000

"$dirctl" create "$server" names.nsf >/dev/null
"$dirctl" import "$server" names.nsf "$top/examples/sample-directory.csv" >/dev/null 2>&1
"$names" "$server" "$run/base.cache"
# The person notes: two of each writer's own, the rest shared by all.
mapfile -t persons < <(awk '{print $1}' "$run/base.cache")
if [ "${#persons[@]}" -lt $((writers * 2 + 4)) ]; then
    echo "failover test: the sample directory has too few persons" >&2
    exit 1
fi
shared=("${persons[@]:$((writers * 2))}")
printf '%s\n' "${persons[@]}" >"$run/notes"

# The outcome of a failed call from its status (the "rc N" the tools print):
# "refused" where nothing was written (50 unreachable, 53 read-only, 54
# cancelled, 27 busy, 42 changed meanwhile), else "unknown" (52: the
# connection was lost, the write may have committed).
outcome_of() {
    local rc=$1 err=$2 status
    if [ "$rc" -eq 0 ]; then
        echo ok
        return
    fi
    [ "$rc" -eq 124 ] && { echo hung; return; }
    status=$(sed -n 's/.* rc \([0-9][0-9]*\):.*/\1/p; s/.*status \([0-9][0-9]*\).*/\1/p' <<<"$err" | head -n 1)
    case $((${status:-0} & 16383)) in
    50 | 53 | 54 | 27 | 42) echo refused ;;
    *) echo unknown ;;
    esac
}

# Writer $1: setsso of a unique value on its own notes and the shared ones
# in turn; a call that failed with a retry status is made again with the
# same value.  Each call: W client note value attempt start end outcome status.
writer() {
    local c=$1 seq=0 note value attempt start end rc err out own1 own2
    own1=${persons[$(((c - 1) * 2))]}
    own2=${persons[$(((c - 1) * 2 + 1))]}
    while [ ! -e "$run/stop" ]; do
        seq=$((seq + 1))
        case $((seq % 3)) in
        0) note=${shared[$(((seq / 3 + c) % ${#shared[@]}))]} ;;
        1) note=$own1 ;;
        *) note=$own2 ;;
        esac
        value="CN=Zoë Wróbel $c-$seq/O=李 Acme"
        attempt=0
        while :; do
            attempt=$((attempt + 1))
            start=$(now)
            rc=0
            err=$(timeout 60 "$setsso" "$server" "$note" "$value" 2>&1 >/dev/null) || rc=$?
            end=$(now)
            out=$(outcome_of "$rc" "$err")
            printf 'W\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$c" "$note" "$value" "$attempt" \
                "$start" "$end" "$out" "${err%%$'\n'*}" >>"$run/history.$c"
            [ "$out" = ok ] && break
            [ -e "$run/stop" ] && break
            sleep 0.1
        done
        sleep 0.05
    done
}

# The patient writer: setsso with NNOTES_SERVER_WAIT=30 on a note of its
# own, never trying again itself, to measure how long a call that waits for
# the new leader takes.
patient() {
    local seq=0 note=${shared[0]} value start end rc err out
    while [ ! -e "$run/stop" ]; do
        seq=$((seq + 1))
        value="CN=Patient $seq/O=Acme"
        start=$(now)
        rc=0
        err=$(NNOTES_SERVER_WAIT=30 timeout 60 "$setsso" "$server" "$note" "$value" 2>&1 >/dev/null) || rc=$?
        end=$(now)
        out=$(outcome_of "$rc" "$err")
        printf 'W\tpatient\t%s\t%s\t1\t%s\t%s\t%s\t%s\n' "$note" "$value" "$start" "$end" "$out" \
            "${err%%$'\n'*}" >>"$run/history.patient"
        sleep 0.2
    done
}

# Names from a standby where one answers; each cache that names wrote with
# exit 0 is kept for the checker.  N seq start end outcome status.
reader() {
    local seq=0 start end rc err out
    while [ ! -e "$run/stop" ]; do
        seq=$((seq + 1))
        start=$(now)
        rc=0
        err=$(NNOTES_DATA=$replica timeout 60 "$names" "$server" "$run/caches/$seq" 2>&1) || rc=$?
        end=$(now)
        out=$(outcome_of "$rc" "$err")
        [ "$out" = ok ] || rm -f "$run/caches/$seq"
        printf 'N\t%s\t%s\t%s\t%s\t%s\n' "$seq" "$start" "$end" "$out" "${err%%$'\n'*}" >>"$run/history.names"
        sleep 0.2
    done
}

# Imports of batches of 20 persons, each batch all or nothing.
# I batch start end outcome status.
importer() {
    local b=0 start end rc err out i
    while [ ! -e "$run/stop" ]; do
        b=$((b + 1))
        {
            echo "FirstName,LastName"
            for i in $(seq 1 20); do echo "Batch$b,Member$i-Łódź"; done
        } >"$run/batch.csv"
        start=$(now)
        rc=0
        err=$(timeout 60 "$dirctl" import "$server" names.nsf "$run/batch.csv" 2>&1 >/dev/null) || rc=$?
        end=$(now)
        out=$(outcome_of "$rc" "$err")
        printf 'I\t%s\t%s\t%s\t%s\t%s\n' "$b" "$start" "$end" "$out" "${err%%$'\n'*}" >>"$run/history.imports"
        sleep 0.5
    done
}

for c in $(seq 1 "$writers"); do
    writer "$c" &
    client_pids="$client_pids $!"
done
patient &
client_pids="$client_pids $!"
reader &
client_pids="$client_pids $!"
importer &
client_pids="$client_pids $!"

# The first acknowledged write that started after time $1, waited for up
# to 60 s.
wait_for_write_after() {
    local since=$1 end=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$end" ]; do
        if cat "$run"/history.[0-9]* 2>/dev/null |
            awk -F'\t' -v t="$since" '$8 == "ok" && $6 > t { found = 1 } END { exit !found }'; then
            return 0
        fi
        sleep 0.5
    done
    echo "failover test: no write was acknowledged within 60 s of the fault" >&2
    return 1
}

fault() {
    local kind=$1 t node
    # The fault's time is when it is complete: a write acknowledged before
    # then may still be the old leader's.
    node=$(bash "$cluster" "$kind-leader" "$work/cluster")
    t=$(now)
    printf 'F\t%s\t%s\t%s\n' "$kind" "$node" "$t" >>"$run/faults"
    echo "   $kind of the leader (node $node)"
    wait_for_write_after "$t" || keep_work=1
    sleep 3
    bash "$cluster" heal "$work/cluster"
    printf 'H\t%s\n' "$(now)" >>"$run/faults"
    bash "$cluster" wait-healthy "$work/cluster" 90 || keep_work=1
    sleep 3
}

sleep 4
for _ in $(seq 1 "$rounds"); do
    for kind in $faults; do
        fault "$kind"
    done
done
touch "$run/stop"
for p in $client_pids; do
    wait "$p" 2>/dev/null || true
done
client_pids=""

# What the directory holds in the end, read from the leader.
for note in "${persons[@]}"; do
    printf '%s\t%s\n' "$note" "$("$dirctl" get "$server" names.nsf "$note" SSOName 2>/dev/null || true)"
done >"$run/final"
"$names" "$server" "$run/final.cache"

cat "$run"/history.* >"$run/history"
if ! /usr/bin/python3 "$top/tests/reliability/failover_check.py" "$run"; then
    keep_work=1
    exit 1
fi
