#!/usr/bin/env bash
# dirctl sync against a real LDAP server: a throwaway slapd (MDB, on
# 127.0.0.1, ssodir's schema loaded), the directory on SQLite or on the
# PostgreSQL test server.  After every run the server's numbered entries
# must be the entries export --ldif writes of the directory:
#   a first sync; a setsso, a delete, a rename and a new person, each in one
#   more run; an entry the server refuses while the rest goes on; a wrong
#   password; a server stopped mid-sync; kill -9 at random points of a first
#   and of an incremental sync; a rebuilt server; --watch picking a setsso
#   up and stopping on SIGTERM, waking on the setsso long before its
#   interval, and (PostgreSQL) telling of a lost watch and starting it again.
# The server is slapd, or 389 Directory Server (389ds: SCHEMA is then
# 99ssodir.ldif; skipped when 389-ds-base is not installed, but never in
# CI).
#   ldap_sync_test.sh DIRCTL SETSSO SAMPLE SCHEMA sqlite|postgres [slapd|389ds]
set -eu
dirctl=$1 setsso=$2 sample=$3 schema=$4 backend=$5 kind=${6:-slapd}
. "$(dirname "$0")/../common/slapd.sh"
. "$(dirname "$0")/../common/ds389.sh"
work=$(mktemp -d)
pgdb=
stop() {
    [ -z "${bg:-}" ] || kill -9 "$bg" 2>/dev/null || true
    slapd_stop
    ds389_stop
    [ -z "$pgdb" ] || psql -X -q -d "$SSODIR_PG_URI" -c "DROP DATABASE IF EXISTS $pgdb WITH (FORCE)" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap stop EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
PATH=/usr/lib/postgresql/15/bin:$PATH
if [ "$backend" = postgres ]; then
    [ -n "${SSODIR_PG_URI:-}" ] || { echo "no PostgreSQL test server (SSODIR_PG_URI): skipped"; exit 77; }
    pgdb=sync_$$_$RANDOM
    psql -X -q -d "$SSODIR_PG_URI" -c "CREATE DATABASE $pgdb TEMPLATE template0" >/dev/null
    NNOTES_DATA=$(echo "$SSODIR_PG_URI" | sed -E "s|(://[^/]*/)[^?]*|\1$pgdb|")
else
    NNOTES_DATA=$work/data
fi
export NNOTES_DATA
unset LDAPBINDPW
suffix="dc=acme,dc=example"
server="Alpha/Acme"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"


if [ "$kind" = 389ds ]; then
    ds389_require
    ds389_setup "$work" "$suffix" "$schema" || fail "389-DS did not start"
    # Its 7-bit check refuses a uid outside ASCII, and this directory has
    # one (zoë): the check goes, as docs/ldap-sync.md says.
    { ds389_dsconf plugin set --enabled off "7-bit check" && ds389_stop && ds389_start; } ||
        fail "389-DS without its 7-bit check"
    ds389_base_entries "$suffix" | ldapadd -x -H "$ds389_url" -D "$admin" -y "$work/password" >/dev/null ||
        fail "ldapadd of the base entries"
    url=$ds389_url
else
    slapd_setup "$work" "$suffix" "$schema"
    slapd_base_entries "$suffix" >"$work/base.ldif"
    slapadd -q -f "$work/slapd.conf" -l "$work/base.ldif" || fail "slapadd of the base entries"
    slapd_start "$work" || fail "slapd did not start"
    url=$slapd_url
fi
# The server stopped, started again on its port, and its entries replaced
# by those of an LDIF while it is stopped.
server_stop() { [ "$kind" = 389ds ] && ds389_stop || slapd_stop; }
restart() {
    if [ "$kind" = 389ds ]; then
        ds389_start || fail "389-DS did not start again"
        return
    fi
    slapd -f "$work/slapd.conf" -h "ldap://127.0.0.1:$port/" -d 0 2>>"$work/slapd.log" &
    slapd_pid=$!
    for wait in $(seq 50); do
        ldapsearch -x -H "$url" -b "" -s base -LLL dn >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "slapd did not start again"
}
reload() { # LDIF
    if [ "$kind" = 389ds ]; then
        ds389_load "$1" || fail "ldif2db of $1"
        return
    fi
    rm -rf "$work/db"
    mkdir "$work/db"
    slapadd -q -f "$work/slapd.conf" -l "$1" || fail "slapadd of $1"
}
port=${url##*:}
port=${port%/}

sync() {
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$@" "$server" names.nsf
}
# The same in the background, dirctl itself the job ($bg its pid).
bg=
sync_bg() {
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$@" "$server" names.nsf &
    bg=$!
}
# Entries as "DN^A line" for every attribute line, unfolded, sorted: the
# server keeps neither the order of attributes nor of values.
entries() {
    awk '/^ / { line = line substr($0, 2); next }
         { if (line != "" || started) print line; line = $0; started = 1 }
         END { print line }' |
        awk -v RS= '{ n = split($0, l, "\n"); for (i = 2; i <= n; i++) print l[1] "\001" l[i] }' |
        sort
}
# (the superior classes 389-DS adds are left out of both sides)
superiors() { if [ "$kind" = 389ds ]; then ds389_superiors; else cat; fi; }
same() {
    "$dirctl" export --ldif "$server" names.nsf 2>/dev/null | entries | superiors >"$work/want"
    ldapsearch -x -H "$url" -D "$admin" -y "$work/password" -b "$suffix" -LLL -o ldif-wrap=no \
        "(ssoNoteId=*)" '*' | entries | superiors >"$work/got"
    cmp -s "$work/want" "$work/got" ||
        fail "$1: the server differs from the directory: $(diff "$work/want" "$work/got" | tr '\001' '\n' | head -40)"
}
summary() { # the counts of the last summary line of $work/err
    grep '^synced ' "$work/err" | tail -1 | sed 's/.*: //'
}

# A first sync of the sample directory.
"$dirctl" create "$server" names.nsf 2>/dev/null
"$dirctl" import --ldif "$server" names.nsf "$sample" 2>/dev/null
sync 2>"$work/err" || fail "first sync: $(cat "$work/err")"
grep -q '(full): 4 added, 0 modified, 0 deleted, 0 renamed, 0 refused$' "$work/err" ||
    fail "first sync: $(cat "$work/err")"
same "first sync"
found=$(ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Ann Lee/O=Acme)" dn | grep -c '^dn' || true)
[ "$found" = 1 ] || fail "ldapsearch by SSO name finds $found entries"
sync 2>"$work/err" || fail "second sync: $(cat "$work/err")"
[ "$(summary)" = "0 added, 0 modified, 0 deleted, 0 renamed, 0 refused" ] ||
    fail "a run with nothing changed: $(cat "$work/err")"

# setsso, a delete, a rename, a new person: one more run each, all in one.
"$setsso" "$server" 2 "CN=Zoë Øster/O=Acme" >/dev/null || fail "setsso"
sync 2>"$work/err" || fail "sync after setsso: $(cat "$work/err")"
[ "$(summary)" = "0 added, 1 modified, 0 deleted, 0 renamed, 0 refused" ] || fail "setsso: $(cat "$work/err")"
same "after setsso"
"$dirctl" delete "$server" names.nsf 3 2>/dev/null
"$dirctl" set "$server" names.nsf 1 LdapDN "uid=ann.lee,ou=People,$suffix" 2>/dev/null
"$dirctl" set "$server" names.nsf 1 ShortName "ann.lee" 2>/dev/null
printf 'Form,LdapDN,ShortName,FirstName,LastName,SSOName\nPerson,"uid=li,ou=People,%s",li,Lei,李,CN=Lei Li/O=Acme\n' \
    "$suffix" >"$work/new.csv"
"$dirctl" import "$server" names.nsf "$work/new.csv" 2>/dev/null
sync 2>"$work/err" || fail "sync after the changes: $(cat "$work/err")"
[ "$(summary)" = "1 added, 1 modified, 1 deleted, 1 renamed, 0 refused" ] ||
    fail "delete, rename, new person: $(cat "$work/err")"
same "after a delete, a rename and a new person"

# An entry the server refuses is named with the server's reason; the rest
# of the run goes on.  (slapd refuses an attribute option it does not
# know; 389-DS takes any, but no entry whose parent is missing.)
bad="uid=bad,ou=People,$suffix"
[ "$kind" != 389ds ] || bad="uid=bad,ou=Nowhere,$suffix"
printf 'Form,LdapDN,ShortName,FirstName,LastName,carLicense;x-bad\nPerson,"%s",bad,Bad,Entry,X\n' \
    "$bad" >"$work/bad.csv"
"$dirctl" import "$server" names.nsf "$work/bad.csv" 2>/dev/null
"$setsso" "$server" 2 "CN=Zoë Again/O=Acme" >/dev/null
set +e
sync 2>"$work/err"
code=$?
set -e
[ "$code" = 4 ] || fail "a refused entry: exit $code: $(cat "$work/err")"
grep -q "^dirctl: refused $bad: " "$work/err" || fail "the refusal: $(cat "$work/err")"
[ "$(summary)" = "0 added, 1 modified, 0 deleted, 0 renamed, 1 refused" ] || fail "refused: $(cat "$work/err")"
"$dirctl" delete "$server" names.nsf 6 2>/dev/null
sync 2>"$work/err" || fail "after the refused entry went: $(cat "$work/err")"
same "after a refused entry"

# A wrong password: refused, and shown nowhere.
printf 'Wrong-pw-123\n' >"$work/wrong"
set +e
"$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" --password-file "$work/wrong" \
    "$server" names.nsf >"$work/out" 2>"$work/err"
code=$?
LDAPBINDPW=Wrong-pw-123 "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
    "$server" names.nsf >>"$work/out" 2>>"$work/err"
code2=$?
set -e
[ "$code" = 5 ] && [ "$code2" = 5 ] || fail "a wrong password: exit $code and $code2: $(cat "$work/err")"
grep -q "refused the login of $admin: Invalid credentials" "$work/err" || fail "wrong password: $(cat "$work/err")"
! grep -q Wrong-pw "$work/out" "$work/err" || fail "the password was shown"
LDAPBINDPW=$slapd_password "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
    "$server" names.nsf 2>"$work/err" || fail "LDAPBINDPW: $(cat "$work/err")"

# Enough persons that a run takes a while.
awk -v s="$suffix" 'BEGIN { print "Form,LdapDN,ShortName,FirstName,LastName,SSOName";
    for (i = 1; i <= 4000; i++) printf "Person,\"uid=p%d,ou=People,%s\",p%d,P%d,Lee,CN=P%d Lee/O=Acme\n", i, s, i, i, i }' \
    >"$work/many.csv"
"$dirctl" import "$server" names.nsf "$work/many.csv" 2>/dev/null
# kill -9 at random points of a run, then a clean run.
killed_runs() {
    local i
    for i in 1 2 3; do
        sync_bg 2>/dev/null
        sleep "0.$((RANDOM % 6))"
        kill -9 "$bg" 2>/dev/null || true
        wait "$bg" 2>/dev/null || true
    done
}
killed_runs
sync 2>"$work/err" || fail "the run after kill -9 of an incremental one: $(cat "$work/err")"
same "kill -9 during an incremental sync"
# Every person changed: a long incremental run, killed likewise.
awk -v s="$suffix" 'BEGIN { print "LdapDN,SSOName";
    for (i = 1; i <= 4000; i++) printf "\"uid=p%d,ou=People,%s\",CN=P%d Moved/O=Acme\n", i, s, i }' >"$work/moved.csv"
"$dirctl" import --key LdapDN "$server" names.nsf "$work/moved.csv" 2>/dev/null
killed_runs
sync 2>"$work/err" || fail "the run after kill -9: $(cat "$work/err")"
same "kill -9 during a long incremental sync"

# The server stopped in the middle of a run: the run says so, and the
# next one, once the server is back, sets everything right.
"$dirctl" import --key LdapDN "$server" names.nsf <(sed 's/ Moved/ Back/' "$work/moved.csv") 2>/dev/null
sync_bg 2>"$work/err"
sleep 0.3
server_stop
set +e
wait "$bg"
code=$?
set -e
if [ "$code" != 0 ]; then
    [ "$code" = 5 ] || fail "the server stopped: exit $code: $(cat "$work/err")"
    grep -q "^dirctl: the LDAP server $url" "$work/err" || fail "the server stopped: $(cat "$work/err")"
fi
restart
sync 2>"$work/err" || fail "the run after the server came back: $(cat "$work/err")"
same "the server stopped mid-sync"

# A rebuilt server: empty but for the base and an entry of a directory
# that is no more; a full sync, which removes that entry.
server_stop
{
    [ "$kind" = 389ds ] && ds389_base_entries "$suffix" || slapd_base_entries "$suffix"
    printf '\ndn: uid=gone,ou=People,%s\nobjectClass: inetOrgPerson\nobjectClass: ssoPerson\n' "$suffix"
    printf 'uid: gone\nsn: Gone\ncn: Gone\nssoNoteId: 99999\n'
} >"$work/rebuilt.ldif"
reload "$work/rebuilt.ldif"
restart
# kill -9 during the first sync too.
killed_runs
sync 2>"$work/err" || fail "sync of a rebuilt server: $(cat "$work/err")"
grep -q '(full): ' "$work/err" || fail "a rebuilt server gets a full sync: $(cat "$work/err")"
same "a rebuilt server"

# --watch: a setsso is on the server within the interval and the run's own
# time; SIGTERM stops it cleanly.
sync_bg --watch 1 2>"$work/watch.err"
sleep 1.5
"$setsso" "$server" 1 "CN=Watched Ann/O=Acme" >/dev/null
for wait in $(seq 50); do
    ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Watched Ann/O=Acme)" dn | grep -q '^dn' && break
    sleep 0.1
done
ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Watched Ann/O=Acme)" dn | grep -q '^dn' ||
    fail "--watch did not pick the setsso up: $(cat "$work/watch.err")"
kill -TERM "$bg"
set +e
wait "$bg"
code=$?
set -e
[ "$code" = 0 ] || fail "--watch stopped by SIGTERM: exit $code: $(cat "$work/watch.err")"
same "--watch"

# --watch wakes on the directory's change, not at its interval: a setsso
# made while --watch 300 waits is on the server within seconds, and the
# run's own reading of the directory does not wake it again and again
# (SQLite: a write of its file; PostgreSQL: the server's notice of the
# commit).  Through a pooler in transaction mode (SSODIR_SYNC_POOLED=1, as
# pgbouncer_test.sh runs this) no notice arrives: --watch says that it has
# the interval alone.
if [ -n "${SSODIR_SYNC_POOLED:-}" ]; then
    sync_bg --watch 300 --verbose 2>"$work/push.err"
    for wait in $(seq 100); do
        grep -q '^synced ' "$work/push.err" && break
        sleep 0.1
    done
    grep -q '^dirctl: runs every 300 s only: no notice of a change of the directory reaches this client' "$work/push.err" ||
        fail "--watch through a pooler did not say it has the interval alone: $(cat "$work/push.err")"
    kill -TERM "$bg"
    set +e
    wait "$bg"
    code=$?
    set -e
    [ "$code" = 0 ] || fail "--watch 300 through a pooler stopped by SIGTERM: exit $code: $(cat "$work/push.err")"
else
    # --verbose: every run says so, those that change nothing too.
    sync_bg --watch 300 --verbose 2>"$work/push.err"
    for wait in $(seq 100); do
        grep -q '^synced ' "$work/push.err" && break
        sleep 0.1
    done
    grep -q '^synced ' "$work/push.err" || fail "--watch 300 made no first run: $(cat "$work/push.err")"
    sleep 0.5
    "$setsso" "$server" 1 "CN=Zoë 李/O=Acme" >/dev/null
    for wait in $(seq 50); do
        ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Zoë 李/O=Acme)" dn | grep -q '^dn' && break
        sleep 0.1
    done
    ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Zoë 李/O=Acme)" dn | grep -q '^dn' ||
        fail "--watch 300 did not wake on the setsso: $(cat "$work/push.err")"
    sleep 2
    runs=$(grep -c '^synced ' "$work/push.err")
    [ "$runs" -le 4 ] || fail "--watch woke $runs times for one setsso: $(cat "$work/push.err")"
    kill -TERM "$bg"
    set +e
    wait "$bg"
    code=$?
    set -e
    [ "$code" = 0 ] || fail "--watch 300 stopped by SIGTERM: exit $code: $(cat "$work/push.err")"
    same "--watch woken by a change"
fi

# PostgreSQL: a watch whose connection the server ends is told, the
# interval wakes the next run, which starts the watch again, and the next
# setsso wakes it long before its interval once more.
if [ "$backend" = postgres ] && [ -z "${SSODIR_SYNC_POOLED:-}" ]; then
    sync_bg --watch 4 --verbose 2>"$work/lost.err"
    end_watch() { # ends the connection of the watch: the count it ended
        psql -X -q -A -t -d "$NNOTES_DATA" -c "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() AND query LIKE '%pg_listening_channels%'"
    }
    for wait in $(seq 100); do
        grep -q '^synced ' "$work/lost.err" && [ "$(end_watch)" = 1 ] && break
        sleep 0.1
    done
    for wait in $(seq 50); do
        grep -q 'the watch for changes of the directory failed: status 32820' "$work/lost.err" && break
        sleep 0.1
    done
    grep -q 'the watch for changes of the directory failed: status 32820: .*; runs at the interval alone until it works again' "$work/lost.err" ||
        fail "--watch did not tell of its lost watch: $(cat "$work/lost.err")"
    for wait in $(seq 100); do
        grep -q 'the watch for changes of the directory works again' "$work/lost.err" && break
        sleep 0.1
    done
    grep -q 'the watch for changes of the directory works again' "$work/lost.err" ||
        fail "--watch did not start its watch again: $(cat "$work/lost.err")"
    sleep 0.5
    "$setsso" "$server" 1 "CN=Back Again/O=Acme" >/dev/null
    for wait in $(seq 20); do
        ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Back Again/O=Acme)" dn | grep -q '^dn' && break
        sleep 0.1
    done
    ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=CN=Back Again/O=Acme)" dn | grep -q '^dn' ||
        fail "--watch did not wake on the setsso after its watch came back: $(cat "$work/lost.err")"
    kill -TERM "$bg"
    set +e
    wait "$bg"
    code=$?
    set -e
    [ "$code" = 0 ] || fail "--watch 4 stopped by SIGTERM: exit $code: $(cat "$work/lost.err")"
    same "--watch after its watch was lost"
fi
echo "ldap sync ($backend): ok"
