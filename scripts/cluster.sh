#!/usr/bin/env bash
# A three-node PostgreSQL 15 cluster on one machine under Patroni, for the
# fault tests and for trying a directory that survives losing a machine
# (docs/high-availability.md).  Debian's patroni, etcd-server and
# postgresql-15; each node has its own folder (DIR/nodeN: data, Patroni
# config, log), its own PostgreSQL and REST ports on 127.0.0.1, and one etcd
# (DIR/etcd) holds the leader key.  Commits are synchronous: one is
# acknowledged only once a second node has it (synchronous_mode).
#
#   cluster.sh install            installs the packages (as root) when missing,
#                                 and leaves none of their system services
#                                 enabled or running; anyone else is shown
#                                 the line to run as root
#   cluster.sh available          exit 0 when the packages are installed
#   cluster.sh start DIR          makes and starts the cluster in DIR, waits
#                                 for a leader and a synchronous standby, and
#                                 prints the multi-host location the tools use
#   cluster.sh location DIR       prints that location again
#   cluster.sh leader DIR         prints the leader's node number (1 to 3), or
#                                 nothing while there is none
#   cluster.sh kill-leader DIR    kill -9 of the leader's Patroni and PostgreSQL
#                                 (a machine that died); prints its number
#   cluster.sh pause-leader DIR   SIGSTOP of them (a machine that hangs)
#   cluster.sh partition-leader DIR
#                                 cuts the leader off the network (nftables in
#                                 its namespace; needs SSODIR_CLUSTER_NETNS=1)
#   cluster.sh heal DIR           resumes paused nodes, starts killed ones again
#                                 (they rejoin, through pg_rewind where needed),
#                                 joins partitioned ones again
#   cluster.sh wait-healthy DIR [SECONDS]
#                                 waits for a leader and both standbys streaming
#   cluster.sh stop DIR           stops everything and removes DIR
#
# With SSODIR_CLUSTER_NETNS=1 (as root) `start` puts each node in a network
# namespace of its own, on a bridge with etcd and the tools on 10.199.K.0/24
# (K from the ports), so that a partition can be cut; only those namespaces
# and the loopback are ever addressed.
# As root every process runs as the user "nobody".  fsync is off unless
# SSODIR_PG_FSYNC=on, as in pg.sh: a kill survives, a power cut need not.
# The settings are those that held in the fault tests: ttl 10, loop_wait 2,
# retry_timeout 5, pg_rewind, and etcd's v2 API (Patroni 3.0.2's "etcd3:"
# can take the leader key back after a pause without checking its owner).
set -eu
bin=${SSODIR_PG_BIN:-/usr/lib/postgresql/15/bin}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
scope=ssodir
packages="patroni python3-etcd etcd-server etcd-client postgresql-15 pgbouncer nftables iproute2 curl procps"

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

# Becomes a daemon run as as_owner does, but in place (setpriv execs where
# runuser forks and waits: a runuser whose child is stopped stops too, and
# then never reaps it), in a session of its own, with its PID in the file
# $1.  Called in the background (daemon ... &), so that only that subshell
# is replaced.
daemon() {
    local pidfile=$1
    shift
    if [ "$(id -u)" -eq 0 ]; then
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
            setsid sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@"
    else
        exec setsid sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@"
    fi
}

# Whether the process $1 runs (a zombie, killed and not yet reaped, does not).
alive() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    case $state in Z*) return 1 ;; esac
}

# Ports of a cluster, from a base between 10000 and 19999: below the
# system's ephemeral ports and the ports pg.sh's servers take.
#   base+0 etcd clients, base+1 etcd peers, base+10+N node N's PostgreSQL,
#   base+20+N node N's REST API.
port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_base() {
    local base p ok
    for _ in $(seq 1 50); do
        base=$((10000 + (RANDOM % 830) * 12))
        ok=1
        for p in 0 1 11 12 13 21 22 23; do
            port_free $((base + p)) || ok=0
        done
        if [ "$ok" -eq 1 ]; then
            echo "$base"
            return 0
        fi
    done
    echo "cluster.sh: no free ports" >&2
    return 1
}

base_of() { cat "$1/base"; }

# The network of a cluster in namespaces (SSODIR_CLUSTER_NETNS=1 at start):
# 10.199.K.N for node N, 10.199.K.254 for the bridge (etcd, the tools).
subnet_of() { echo "10.199.$(((($(base_of "$1") - 10000) / 12) % 250 + 1))"; }
uses_netns() { [ -f "$1/netns" ]; }
netns_of() { echo "ssodir-$(base_of "$1")-n$2"; }
bridge_of() { echo "sdb$(base_of "$1")"; }

# The address node $2 listens on, and etcd's.
addr_of() {
    if uses_netns "$1"; then echo "$(subnet_of "$1").$2"; else echo 127.0.0.1; fi
}
etcd_addr() {
    if uses_netns "$1"; then echo "$(subnet_of "$1").254"; else echo 127.0.0.1; fi
}

# Runs a command in node $2's namespace, where the cluster has them.
in_node() {
    local dir=$1 n=$2
    shift 2
    if uses_netns "$dir"; then
        ip netns exec "$(netns_of "$dir" "$n")" "$@"
    else
        "$@"
    fi
}

# The bridge and a namespace per node, each with a veth on the bridge.
make_network() {
    local dir=$1 n net br ns
    net=$(subnet_of "$dir")
    br=$(bridge_of "$dir")
    ip link add "$br" type bridge
    ip addr add "$net.254/24" dev "$br"
    ip link set "$br" up
    for n in 1 2 3; do
        ns=$(netns_of "$dir" "$n")
        ip netns add "$ns"
        ip link add "sdv$(base_of "$dir")$n" type veth peer name eth0 netns "$ns"
        ip link set "sdv$(base_of "$dir")$n" master "$br" up
        ip -n "$ns" addr add "$net.$n/24" dev eth0
        ip -n "$ns" link set eth0 up
        ip -n "$ns" link set lo up
    done
}

remove_network() {
    local dir=$1 n
    uses_netns "$dir" || return 0
    for n in 1 2 3; do
        ip link del "sdv$(base_of "$dir")$n" 2>/dev/null || true
        ip netns del "$(netns_of "$dir" "$n")" 2>/dev/null || true
    done
    ip link del "$(bridge_of "$dir")" 2>/dev/null || true
}
pg_port() { echo $(($(base_of "$1") + 10 + $2)); }
rest_port() { echo $(($(base_of "$1") + 20 + $2)); }

location() {
    local dir=$1
    echo "postgresql://nnotes@$(addr_of "$dir" 1):$(pg_port "$dir" 1),$(addr_of "$dir" 2):$(pg_port "$dir" 2),$(addr_of "$dir" 3):$(pg_port "$dir" 3)/postgres?target_session_attrs=read-write&connect_timeout=2"
}

# The HTTP status of GET $2 on node $1's REST API (000 when it does not
# answer within a second).
rest_status() {
    curl -s -o /dev/null -m 1 -w '%{http_code}' "http://$(addr_of "$dir" "$1"):$(rest_port "$dir" "$1")$2" 2>/dev/null || true
}

# The node whose REST API says it is the leader, or nothing.  A paused
# node does not answer; a node that lost its key says so itself.
leader() {
    local dir=$1 n
    for n in 1 2 3; do
        [ -f "$dir/node$n/paused" ] || [ -f "$dir/node$n/partitioned" ] && continue
        if [ "$(rest_status "$n" /primary)" = 200 ]; then
            echo "$n"
            return 0
        fi
    done
}

write_config() {
    local dir=$1 n=$2 node=$1/node$2
    cat >"$node/patroni.yml" <<EOF
scope: $scope
name: node$n
restapi:
  listen: $(addr_of "$dir" "$n"):$(rest_port "$dir" "$n")
  connect_address: $(addr_of "$dir" "$n"):$(rest_port "$dir" "$n")
etcd:
  host: $(etcd_addr "$dir"):$(base_of "$dir")
  protocol: http
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 2
    retry_timeout: 5
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_level: replica
        hot_standby: "on"
        wal_log_hints: "on"
        max_wal_senders: 10
        max_replication_slots: 10
        max_connections: 300
        wal_keep_size: 256MB
  initdb:
    - encoding: UTF8
    - locale: C
    - username: nnotes
postgresql:
  listen: $(addr_of "$dir" "$n"):$(pg_port "$dir" "$n")
  connect_address: $(addr_of "$dir" "$n"):$(pg_port "$dir" "$n")
  data_dir: $node/data
  bin_dir: $bin
  pgpass: $node/pgpass
  pg_hba:
    - local all all trust
    - local replication all trust
    - host all nnotes 127.0.0.1/32 trust
    - host replication nnotes 127.0.0.1/32 trust
    - host all nnotes 10.199.0.0/16 trust
    - host replication nnotes 10.199.0.0/16 trust
    - host all all 127.0.0.1/32 scram-sha-256
  authentication:
    superuser:
      username: nnotes
    replication:
      username: nnotes
    rewind:
      username: nnotes
  parameters:
    unix_socket_directories: $node
    fsync: "${SSODIR_PG_FSYNC:-off}"
    full_page_writes: "on"
    shared_buffers: 64MB
tags:
  nofailover: false
  noloadbalance: false
EOF
}

start_etcd() {
    local dir=$1 base
    base=$(base_of "$dir")
    rm -f "$dir/etcd.pid"
    (daemon "$dir/etcd.pid" etcd --name e1 --data-dir "$dir/etcd" \
        --listen-client-urls "http://$(etcd_addr "$dir"):$base" \
        --advertise-client-urls "http://$(etcd_addr "$dir"):$base" \
        --listen-peer-urls "http://127.0.0.1:$((base + 1))" \
        --initial-advertise-peer-urls "http://127.0.0.1:$((base + 1))" \
        --initial-cluster "e1=http://127.0.0.1:$((base + 1))" \
        --enable-v2=true) </dev/null >>"$dir/etcd.log" 2>&1 &
    for _ in $(seq 1 50); do
        [ -s "$dir/etcd.pid" ] && break
        sleep 0.1
    done
}

start_node() {
    local dir=$1 n=$2
    rm -f "$dir/node$n/paused"
    rm -f "$dir/node$n/patroni.pid"
    (in_node "$dir" "$n" bash "$self" daemon "$dir/node$n/patroni.pid" patroni "$dir/node$n/patroni.yml") \
        </dev/null >>"$dir/node$n/patroni.log" 2>&1 &
    for _ in $(seq 1 50); do
        [ -s "$dir/node$n/patroni.pid" ] && break
        sleep 0.1
    done
}

# The PIDs of node $2: its Patroni, its postmaster and the postmaster's
# children.
node_pids() {
    local dir=$1 node=$1/node$2 pm
    [ -f "$node/patroni.pid" ] && alive "$(cat "$node/patroni.pid")" && cat "$node/patroni.pid"
    pm=$(head -n 1 "$node/data/postmaster.pid" 2>/dev/null || true)
    if [ -n "$pm" ] && alive "$pm"; then
        echo "$pm"
        ps -o pid= --ppid "$pm" 2>/dev/null || true
    fi
}

# Waits up to $2 seconds for a leader with both standbys streaming and one
# of them synchronous.
wait_healthy() {
    local dir=$1 seconds=${2:-120} end l
    end=$((SECONDS + seconds))
    while [ "$SECONDS" -lt "$end" ]; do
        l=$(leader "$dir")
        if [ -n "$l" ] &&
            [ "$(as_owner "$bin/psql" -h "$dir/node$l" -p "$(pg_port "$dir" "$l")" -U nnotes -d postgres -Atc \
                "SELECT count(*) FILTER (WHERE state = 'streaming') || ',' || count(*) FILTER (WHERE sync_state = 'sync') FROM pg_stat_replication" 2>/dev/null)" = "2,1" ]; then
            return 0
        fi
        sleep 0.5
    done
    echo "cluster.sh: the cluster in $dir has no leader with two standbys after ${seconds} s" >&2
    return 1
}

start() {
    local dir=$1 n
    mkdir -p "$dir"
    chmod 0700 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody: "$dir"
    if ! as_owner test -w "$dir" 2>/dev/null; then
        echo "cluster.sh: the cluster runs as the user nobody, who cannot reach $dir;" \
            "as root, choose a folder outside root's home, such as /srv/directory-cluster" >&2
        return 1
    fi
    trap 'stop "$dir"' ERR
    # Other programs may take a port between the check and the start: then
    # etcd fails at once, and the cluster tries other ports.
    local try up=0
    for try in 1 2 3; do
        pick_base >"$dir/base"
        if [ "${SSODIR_CLUSTER_NETNS:-0}" = 1 ]; then
            touch "$dir/netns"
            make_network "$dir"
        fi
        start_etcd "$dir"
        for _ in $(seq 1 100); do
            if curl -s -m 1 "http://$(etcd_addr "$dir"):$(base_of "$dir")/v2/keys" >/dev/null 2>&1; then
                up=1
                break
            fi
            alive "$(cat "$dir/etcd.pid" 2>/dev/null || echo 0)" || break
            sleep 0.1
        done
        [ "$up" -eq 1 ] && break
        kill -KILL "$(cat "$dir/etcd.pid")" 2>/dev/null || true
        rm -rf "$dir/etcd"
        remove_network "$dir"
        rm -f "$dir/netns"
    done
    if [ "$up" -ne 1 ]; then
        echo "cluster.sh: etcd did not start:" >&2
        tail -n 5 "$dir/etcd.log" >&2
        return 1
    fi
    for n in 1 2 3; do
        as_owner mkdir -m 0700 -p "$dir/node$n"
        write_config "$dir" "$n"
        [ "$(id -u)" -eq 0 ] && chown nobody: "$dir/node$n/patroni.yml"
    done
    # The first node bootstraps; the others copy it once it leads.
    start_node "$dir" 1
    for _ in $(seq 1 120); do
        [ -n "$(leader "$dir")" ] && break
        sleep 0.5
    done
    start_node "$dir" 2
    start_node "$dir" 3
    if ! wait_healthy "$dir" 120; then
        tail -n 20 "$dir"/node*/patroni.log >&2
        return 1
    fi
    trap - ERR
    location "$dir"
}

kill_leader() {
    local dir=$1 l
    l=$(leader "$dir")
    [ -n "$l" ] || { echo "cluster.sh: no leader to kill" >&2; return 1; }
    # shellcheck disable=SC2046
    kill -KILL $(node_pids "$dir" "$l") 2>/dev/null || true
    echo "$l"
}

pause_leader() {
    local dir=$1 l
    l=$(leader "$dir")
    [ -n "$l" ] || { echo "cluster.sh: no leader to pause" >&2; return 1; }
    # shellcheck disable=SC2046
    kill -STOP $(node_pids "$dir" "$l") 2>/dev/null || true
    touch "$dir/node$l/paused"
    echo "$l"
}

# Drops every packet of the leader's namespace but its own loopback's: a
# machine cut off the network, its processes running on.
partition_leader() {
    local dir=$1 l
    uses_netns "$dir" || { echo "cluster.sh: partitions need a cluster started with SSODIR_CLUSTER_NETNS=1" >&2; return 1; }
    l=$(leader "$dir")
    [ -n "$l" ] || { echo "cluster.sh: no leader to partition" >&2; return 1; }
    in_node "$dir" "$l" nft -f - <<'EOF'
table inet ssodir_partition {
    chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
    chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
EOF
    touch "$dir/node$l/partitioned"
    echo "$l"
}

heal() {
    local dir=$1 n
    for n in 1 2 3; do
        if [ -f "$dir/node$n/partitioned" ]; then
            in_node "$dir" "$n" nft delete table inet ssodir_partition 2>/dev/null || true
            rm -f "$dir/node$n/partitioned"
        fi
        if [ -f "$dir/node$n/paused" ]; then
            # shellcheck disable=SC2046
            kill -CONT $(node_pids "$dir" "$n") 2>/dev/null || true
            rm -f "$dir/node$n/paused"
        elif ! alive "$(cat "$dir/node$n/patroni.pid" 2>/dev/null || echo 0)"; then
            # A killed node: its postmaster may still be gone or linger.
            local pm
            pm=$(head -n 1 "$dir/node$n/data/postmaster.pid" 2>/dev/null || true)
            [ -n "$pm" ] && kill -KILL "$pm" 2>/dev/null || true
            start_node "$dir" "$n"
        fi
    done
}

stop() {
    local dir=$1 n p pids
    [ -f "$dir/base" ] || { rm -rf "$dir"; return 0; }
    for n in 1 2 3; do
        pids=$(node_pids "$dir" "$n" || true)
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill -CONT $pids 2>/dev/null || true
        p=$(cat "$dir/node$n/patroni.pid" 2>/dev/null || true)
        [ -n "$p" ] && kill -TERM "$p" 2>/dev/null || true
    done
    for _ in $(seq 1 100); do
        pids=""
        for n in 1 2 3; do pids="$pids$(node_pids "$dir" "$n" || true)"; done
        [ -z "$pids" ] && break
        sleep 0.1
    done
    for n in 1 2 3; do
        pids=$(node_pids "$dir" "$n" || true)
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    done
    p=$(cat "$dir/etcd.pid" 2>/dev/null || true)
    if [ -n "$p" ]; then
        kill -TERM "$p" 2>/dev/null || true
        for _ in $(seq 1 50); do
            alive "$p" || break
            sleep 0.1
        done
        kill -KILL "$p" 2>/dev/null || true
    fi
    remove_network "$dir"
    rm -rf "$dir"
}

# Installs the packages with no system service of theirs started (a
# policy-rc.d that refuses them, where none is there), then makes sure none
# runs or is enabled: the clusters here start their own processes.
install() {
    . "$(dirname "$self")/packages.sh"
    local missing policy=/usr/sbin/policy-rc.d own_policy=0 s
    missing=$(ssodir_missing_packages $packages)
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 0755 "$policy"
        own_policy=1
    fi
    local status=0
    ssodir_install "usually under a minute" --no-install-recommends -- $packages || status=$?
    [ "$own_policy" -eq 1 ] && rm -f "$policy"
    [ "$status" -eq 0 ] || return "$status"
    for s in patroni etcd pgbouncer nftables; do
        if [ -d /run/systemd/system ]; then
            systemctl stop "$s" >/dev/null 2>&1 || true
            systemctl disable "$s" >/dev/null 2>&1 || true
        else
            [ -x "/etc/init.d/$s" ] && "/etc/init.d/$s" stop >/dev/null 2>&1 || true
            command -v deb-systemd-helper >/dev/null && deb-systemd-helper disable "$s.service" >/dev/null 2>&1 || true
        fi
        [ -x "/etc/init.d/$s" ] && update-rc.d "$s" disable >/dev/null 2>&1 || true
    done
    pg_ctlcluster 15 main stop >/dev/null 2>&1 || true
}

case "${1:-}" in
install) install ;;
available)
    command -v patroni >/dev/null && command -v etcd >/dev/null && [ -x "$bin/pg_ctl" ] &&
        /usr/bin/python3 -c "import etcd" 2>/dev/null
    ;;
start) start "$2" ;;
location) location "$2" ;;
leader) leader "$2" ;;
kill-leader) kill_leader "$2" ;;
pause-leader) pause_leader "$2" ;;
partition-leader) partition_leader "$2" ;;
daemon)
    shift
    daemon "$@"
    ;;
heal) heal "$2" ;;
wait-healthy) wait_healthy "$2" "${3:-120}" ;;
stop) stop "$2" ;;
*)
    sed -n '2,42p' "$0" >&2
    exit 1
    ;;
esac
