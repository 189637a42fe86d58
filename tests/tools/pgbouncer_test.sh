#!/usr/bin/env bash
# The tools through PgBouncer in transaction pooling mode, as a site with
# thousands of desktops runs them, set up as docs/high-availability.md
# says: a throwaway server whose role carries the session's settings, and
# Debian's pgbouncer in front of it with two server connections for all.
#   - without ignore_startup_parameters, PgBouncer refuses the session's
#     start: the tools say the login was refused, at once (not unreachable);
#   - with the documented settings: create, import, import --key, names,
#     sixteen setsso at once through the two server connections (every value
#     lands) with names alongside, list, and a hostile search path that
#     another client of the pool leaves behind on a server connection, which
#     captures nothing;
#   - dirctl sync's whole test (ldap_sync_test.sh) through the pooler, where
#     --watch finds that no notice of a change can reach it and says it
#     has the interval alone.
#   pgbouncer_test.sh SOURCE_DIR BUILD_DIR
# Exits 77 (skipped) without postgresql-15 or pgbouncer.
set -eu
src=$1
build=$2
dirctl=$build/tools/dirctl
setsso=$build/setsso/setsso
names=$build/names/names
if ! bash "$src/scripts/pg.sh" available || ! [ -x /usr/sbin/pgbouncer ]; then
    echo "postgresql-15 or pgbouncer is not installed: skipped (bash scripts/cluster.sh install)"
    exit 77
fi
work=$(mktemp -d /tmp/ssodir-pgbouncer.XXXXXX)
chmod 755 "$work"
bouncer_pid=
cleanup() {
    [ -z "$bouncer_pid" ] || kill "$bouncer_pid" 2>/dev/null || true
    bash "$src/scripts/pg.sh" stop "$work/server" || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $1" >&2
    [ -f "$work/pgbouncer.log" ] && tail -n 5 "$work/pgbouncer.log" >&2
    exit 1
}
as_nobody() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}
PATH=/usr/lib/postgresql/15/bin:$PATH

direct=$(bash "$src/scripts/pg.sh" start "$work/server")
port=${direct##*:}
port=${port%%/*}
# The role's own settings: what the engine otherwise sends with the start.
psql -X -q -d "$direct" -c "ALTER ROLE nnotes SET search_path = pg_catalog, pg_temp" \
    -c "ALTER ROLE nnotes SET lock_timeout = '5s'" -c "ALTER ROLE nnotes SET DateStyle = ISO" \
    -c "ALTER ROLE nnotes SET synchronous_commit = on" || fail "the role's settings"

bouncer_port=
for _ in $(seq 1 20); do
    bouncer_port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$bouncer_port") 2>/dev/null || break
done
# $1: the line of ignore_startup_parameters, or nothing.
configure() {
    cat >"$work/pgbouncer.ini" <<EOF
[databases]
* = host=127.0.0.1 port=$port
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = trust
auth_file = $work/users.txt
pool_mode = transaction
default_pool_size = 2
max_client_conn = 500
server_reset_query = DISCARD ALL
server_reset_query_always = 1
$1
logfile = $work/pgbouncer.log
pidfile = $work/pgbouncer.pid
EOF
    chmod 644 "$work/pgbouncer.ini"
}
echo '"nnotes" ""' >"$work/users.txt"
chmod 644 "$work/users.txt"
configure ""
touch "$work/pgbouncer.log"
[ "$(id -u)" -eq 0 ] && chown nobody: "$work/pgbouncer.log" "$work"
as_nobody pgbouncer -d "$work/pgbouncer.ini" || fail "pgbouncer did not start"
for _ in $(seq 1 50); do
    [ -s "$work/pgbouncer.pid" ] && break
    sleep 0.1
done
bouncer_pid=$(cat "$work/pgbouncer.pid")
pooled=postgresql://nnotes@127.0.0.1:$bouncer_port/postgres
export NNOTES_DATA=$pooled

# The session's settings in the start's "options", which PgBouncer refuses
# unless told to ignore them.
SECONDS=0
rc=0
err=$("$dirctl" create "Alpha/Acme" names.nsf 2>&1) || rc=$?
[ "$rc" -eq 2 ] || fail "create through a pooler that refuses options: exit $rc ($err)"
case $err in
*"status 32819: The database server refused the login"*) ;;
*) fail "create through a pooler that refuses options: $err" ;;
esac
[ "$SECONDS" -lt 3 ] || fail "the refusal took $SECONDS s"

configure "ignore_startup_parameters = options"
kill -HUP "$bouncer_pid"
sleep 0.5
"$dirctl" create "Alpha/Acme" names.nsf >/dev/null || fail "create through the pooler"
"$dirctl" import "Alpha/Acme" names.nsf "$src/examples/sample-directory.csv" >/dev/null 2>&1 ||
    fail "import through the pooler"
for round in 1 2; do
    "$dirctl" import --key ShortName "Alpha/Acme" names.nsf "$src/examples/sample-directory.csv" \
        >/dev/null 2>&1 || fail "import --key (round $round) through the pooler"
done
"$names" "Alpha/Acme" "$work/pooled.cache" || fail "names through the pooler"
NNOTES_DATA=$direct "$names" "Alpha/Acme" "$work/direct.cache"
cmp -s "$work/pooled.cache" "$work/direct.cache" || fail "the pooled cache differs from the server's"
[ "$(wc -l <"$work/direct.cache")" -eq 22 ] || fail "import --key doubled persons: $(wc -l <"$work/direct.cache") lines"

# Sixteen writers at once through two server connections, names alongside.
mapfile -t ids < <(awk '{print $1}' "$work/direct.cache")
pids=""
for i in $(seq 0 15); do
    "$setsso" "Alpha/Acme" "${ids[$i]}" "CN=Wróbel 李 $i/O=Acme" 2>"$work/setsso-$i.err" &
    pids="$pids $!"
done
"$names" "Alpha/Acme" "$work/during.cache" || fail "names while writers run"
for p in $pids; do
    wait "$p" || fail "a setsso through the pooler: $(cat "$work"/setsso-*.err)"
done
for i in $(seq 0 15); do
    got=$(NNOTES_DATA=$direct "$dirctl" get "Alpha/Acme" names.nsf "${ids[$i]}" SSOName)
    [ "$got" = "CN=Wróbel 李 $i/O=Acme" ] || fail "note ${ids[$i]} holds \"$got\""
done
[ "$(wc -l <"$work/during.cache")" -eq 22 ] || fail "names while writers run: a partial cache"

"$dirctl" list "Alpha/Acme" names.nsf >"$work/list" || fail "list through the pooler"

# Another client of the pool leaves a search path on its server connection
# that would capture a function the engine calls; the reset query clears
# it before the connection serves anyone else.
psql -X -q -d "$direct" -c "CREATE SCHEMA evil; CREATE TABLE evil.calls(what text);
    CREATE FUNCTION evil.pg_advisory_xact_lock(integer) RETURNS void LANGUAGE sql
    AS \$\$INSERT INTO evil.calls VALUES ('lock')\$\$; GRANT ALL ON SCHEMA evil TO PUBLIC" ||
    fail "the hostile schema"
for _ in 1 2 3 4; do
    psql -X -q -d "$pooled" -c "SET search_path = evil, pg_catalog" -c "SELECT 1" >/dev/null ||
        fail "the hostile client"
done
"$dirctl" create "Alpha/Acme" other.nsf >/dev/null || fail "create after the hostile client"
[ "$(psql -X -At -d "$direct" -c "SELECT count(*) FROM evil.calls")" = 0 ] ||
    fail "the hostile search path captured a call"

# dirctl sync, through the pooler: its own test, on a database of its own.
if [ -x /usr/sbin/slapd ] && command -v ldapsearch >/dev/null; then
    SSODIR_PG_URI=$pooled SSODIR_SYNC_POOLED=1 PATH=/usr/sbin:$PATH bash "$src/tests/dirctl/ldap_sync_test.sh" \
        "$dirctl" "$setsso" "$src/examples/sample-people.ldif" \
        "$src/tools/dirctl/ldap/ssodir.schema" postgres >"$work/sync.log" 2>&1 ||
        { cat "$work/sync.log" >&2; fail "dirctl sync through the pooler"; }
fi
echo "the tools through PgBouncer in transaction pooling: every check passed"
