#!/usr/bin/env bash
# Throwaway PostgreSQL 15 servers for the tests and benchmarks, from Debian's
# postgresql-15 package.  Each server lives in a folder of its own: its data
# in DIR/data, its Unix socket in DIR, a free TCP port on 127.0.0.1.  As root
# the server runs as the unprivileged user "nobody".
#
#   pg.sh install                 installs postgresql-15 (as root) when missing,
#                                 and generates the de_DE.UTF-8 locale that
#                                 the tests of translated server messages use;
#                                 anyone else is shown the line to run as root
#   pg.sh available               exit 0 when the server package is installed
#   pg.sh start DIR               a new primary in DIR (made when missing);
#                                 in a server folder made before, that
#                                 server, started when it is not running
#   pg.sh standby DIR PRIMARY     a hot standby in DIR of the primary in PRIMARY
#   pg.sh halt DIR [MODE]         stops the server (pg_ctl's MODE: fast, the
#                                 default, or immediate), keeps its data
#   pg.sh resume DIR              starts a halted server again, on its port
#   pg.sh stop DIR                stops the server and removes DIR
#   pg.sh run -- COMMAND...       starts a primary, runs COMMAND with
#                                 SSODIR_PG_URI (the server's postgres
#                                 database), SSODIR_PG_ROOT (a folder for
#                                 more servers) and SSODIR_PG_SCRIPT set, and
#                                 stops every server under SSODIR_PG_ROOT
#                                 afterwards, also when COMMAND fails
#
# start, standby and resume print the server's URI, and nothing when they
# fail (then with a status of 1 and the reason on standard error), so that
#   NNOTES_DATA=$(bash scripts/pg.sh start DIR)
#   export NNOTES_DATA
# stops a script under set -e at the first line, and leaves an empty
# NNOTES_DATA, which the tools refuse (status 20), in a shell without it.
# Every server trusts local connections as the superuser "nnotes"; over TCP
# other roles log in with a password.  fsync is off (SSODIR_PG_FSYNC=on
# turns it on, for the server's life: a start again or a resume keeps the
# setting it was made with): what a server holds survives a stop, not a
# power cut.  `start DIR` is also the documented way to a shared directory
# on one machine (docs/postgresql.md).
set -eu
bin=${SSODIR_PG_BIN:-/usr/lib/postgresql/15/bin}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

own() {
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody: "$1"
    fi
}

free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((20000 + RANDOM % 30000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    echo "pg.sh: no free port" >&2
    return 1
}

uri_of() {
    echo "postgresql://nnotes@127.0.0.1:$(cat "$1/port")/postgres"
}

launch() {
    local dir=$1 port fsync
    port=$(cat "$dir/port")
    # The fsync setting the server was made with, unless one is given.
    fsync=${SSODIR_PG_FSYNC:-$(cat "$dir/fsync" 2>/dev/null || echo off)}
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 -s \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=$fsync -c full_page_writes=$fsync -c max_connections=300 -c shared_buffers=128MB" \
        start; then
        echo "pg.sh: the server in $dir did not start:" >&2
        tail -n 20 "$dir/log" >&2 || true
        return 1
    fi
}

# Starts the server in $1 on a free port, trying another if one is taken
# between the check and the start.
launch_on_free_port() {
    local dir=$1
    for _ in 1 2 3; do
        free_port >"$dir/port"
        if launch "$dir" 2>/dev/null; then
            uri_of "$dir"
            return 0
        fi
    done
    launch "$dir" && uri_of "$dir"
}

halt() {
    local dir=$1 mode=${2:-fast}
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m "$mode" -w -s stop >/dev/null 2>&1 ||
            as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop >/dev/null 2>&1 || true
    fi
}

stop() {
    local dir=$1 sub
    [ -d "$dir" ] || return 0
    # Servers made inside this folder (the servers of tests, standbys) go
    # first.
    for sub in "$dir"/*/; do
        [ -d "$sub" ] && [ "$(basename "$sub")" != data ] && stop "${sub%/}"
    done
    halt "$dir"
    rm -rf "$dir"
}

make_dir() {
    mkdir -p "$1"
    chmod 0700 "$1"
    own "$1"
}

# Stops with the way to install the server package when it is not there.
need_server_package() {
    if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
        echo "pg.sh: PostgreSQL 15 is not installed ($bin/initdb not found);" \
            "install it with: bash scripts/pg.sh install" >&2
        exit 1
    fi
}

# Whether $1 is a server folder pg.sh made (its data folder initialised).
is_server_folder() {
    [ -f "$1/data/PG_VERSION" ] && [ -f "$1/port" ]
}

# Prints the URI of the server in $1, which pg.sh made before, starting it
# on its port when it is not running.
start_again() {
    local dir=$1
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
        launch "$dir" || return 1
    fi
    uri_of "$dir"
}

start() {
    local dir=$1 made=""
    need_server_package
    if is_server_folder "$dir"; then
        start_again "$dir"
        return
    fi
    if [ -e "$dir/data" ]; then
        echo "pg.sh: $dir/data is there but holds no server that pg.sh made;" \
            "choose another folder, or remove $dir" >&2
        return 1
    fi
    [ -e "$dir" ] || made=yes
    make_dir "$dir"
    if ! as_owner test -w "$dir" 2>/dev/null; then
        [ -z "$made" ] || rmdir "$dir" 2>/dev/null || true
        echo "pg.sh: the server runs as the user nobody, who cannot reach $dir;" \
            "as root, choose a folder outside root's home, such as /srv/directory-server" >&2
        return 1
    fi
    # A start that fails takes away what it made, and only that: the whole
    # folder when it made it, else the server's own files in it.
    if [ -n "$made" ]; then
        trap 'stop "$dir"' ERR
    else
        trap 'halt "$dir"; rm -rf "$dir/data" "$dir/port" "$dir/fsync" "$dir/log" "$dir/initdb.log"' ERR
    fi
    as_owner "$bin/initdb" -D "$dir/data" -U nnotes -A trust -E UTF8 --locale=C --no-sync \
        >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
    echo "${SSODIR_PG_FSYNC:-off}" >"$dir/fsync"
    cat >"$dir/data/pg_hba.conf" <<'EOF'
local all all trust
local replication all trust
host all nnotes 127.0.0.1/32 trust
host replication nnotes 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOF
    launch_on_free_port "$dir"
    trap - ERR
}

standby() {
    local dir=$1 primary=$2
    need_server_package
    make_dir "$dir"
    trap 'stop "$dir"' ERR
    as_owner "$bin/pg_basebackup" -h "$primary" -p "$(cat "$primary/port")" -U nnotes \
        -D "$dir/data" -R -X stream --no-sync >"$dir/basebackup.log" 2>&1 ||
        { cat "$dir/basebackup.log" >&2; return 1; }
    launch_on_free_port "$dir"
    trap - ERR
}

case "${1:-}" in
install)
    . "$(dirname "$self")/packages.sh"
    # The locale comes from the locales package; generating it is a root
    # step too, so a normal user's one line does both.
    extra=()
    if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        extra=(locales)
        ssodir_install_extra="localedef -i de_DE -c -f UTF-8 de_DE.UTF-8"
    fi
    pg_packages=()
    [ -x "$bin/pg_ctl" ] || pg_packages=(postgresql-15)
    if [ "$(id -u)" -ne 0 ] && [ "${#pg_packages[@]}" -eq 0 ] && [ "${#extra[@]}" -gt 0 ] &&
        [ -z "$(ssodir_missing_packages locales)" ]; then
        # Only the locale is missing.
        echo "pg.sh: the de_DE.UTF-8 locale is missing. Run, as root (or with sudo):" >&2
        echo "  $ssodir_install_extra" >&2
        exit 1
    fi
    # The package makes a cluster of its own, Debian's default 15/main;
    # these servers need none.  One that is there before (the data of an
    # earlier install) is kept.
    # (SSODIR_PG_SYSTEM_ROOT: the root those folders are under, for a test.)
    cluster=${SSODIR_PG_SYSTEM_ROOT:-}/etc/postgresql/15/main
    had_cluster=""
    [ ! -e "$cluster" ] && [ ! -e "${SSODIR_PG_SYSTEM_ROOT:-}/var/lib/postgresql/15/main" ] ||
        had_cluster=yes
    ssodir_install "usually under a minute" --no-install-recommends -- \
        "${pg_packages[@]}" "${extra[@]}" || exit 1
    if [ "${#pg_packages[@]}" -gt 0 ] && [ -z "$had_cluster" ] && [ -e "$cluster" ]; then
        pg_dropcluster --stop 15 main >/dev/null 2>&1 ||
            echo "pg.sh: Debian's default cluster 15/main could not be removed; pg_dropcluster --stop 15 main does it" >&2
    fi
    # A server that speaks German (lc_messages) needs the locale generated.
    if [ "${#extra[@]}" -gt 0 ]; then
        sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
        grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
        locale-gen >/dev/null
    fi
    ;;
available)
    [ -x "$bin/pg_ctl" ] && [ -x "$bin/initdb" ]
    ;;
start) start "$2" ;;
standby) standby "$2" "$3" ;;
halt) halt "$2" "${3:-fast}" ;;
resume)
    need_server_package
    launch "$2" && uri_of "$2"
    ;;
stop) stop "$2" ;;
run)
    shift
    [ "${1:-}" = "--" ] && shift
    # As root, under /tmp: "nobody" must reach the folder, whatever TMPDIR is.
    base=${TMPDIR:-/tmp}
    [ "$(id -u)" -eq 0 ] && base=/tmp
    root=$(mktemp -d "$base/ssodir-pg.XXXXXX")
    trap 'stop "$root"' EXIT
    trap 'exit 130' INT TERM
    own "$root"
    SSODIR_PG_URI=$(start "$root/primary")
    export SSODIR_PG_URI SSODIR_PG_ROOT=$root SSODIR_PG_SCRIPT=$self
    "$@"
    ;;
*)
    sed -n '2,38p' "$0" >&2
    exit 1
    ;;
esac
