#!/usr/bin/env bash
# names.exe, setsso.exe and dirctl.exe under Wine on a directory on a real
# PostgreSQL server on 127.0.0.1, through nnotes-postgres.dll and the
# libpq.dll beside it, and the Linux dirctl on the same database: what one
# platform writes the other reads, and each failure of the server gives its
# status: a port where nothing listens or a server that hangs (within the
# connect timeout), a wrong password (and the right one from pgpass.conf
# under %APPDATA%, where libpq looks on Windows, or from PGPASSWORD, in a
# profile whose name code page 1252 lacks, also for a caller in that code
# page), a location that requires TLS (which this libpq lacks) or gives a
# value libpq does not take, the server stopped in the middle of a search
# (52, and the next run works), and the module or its libpq.dll missing.
#   scripts/pg.sh run -- tests/win32/postgres.sh LINUX_BUILD WIN32_BUILD
# It needs the server that pg.sh run starts (SSODIR_PG_URI, SSODIR_PG_SCRIPT,
# SSODIR_PG_ROOT).  KEEP_WORK=1 keeps the runs' files for a look.
set -u
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
if [ -z "${SSODIR_PG_URI:-}" ]; then
    echo "postgres.sh: no test server (run it under scripts/pg.sh run): SKIPPED" >&2
    exit 0
fi
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$win/nnotes" LANG=de_DE.UTF-8
# The connect timeout is the location's own or ours, never the caller's.
unset PGCONNECT_TIMEOUT PGSSLMODE PGPASSWORD PGPASSFILE
psql=/usr/lib/postgresql/15/bin/psql
work=$(mktemp -d)
pgpass=""
trap '[ -n "$pgpass" ] && rm -f "$pgpass"; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
passed=0
failed=0

winpath() { # a Unix path as Wine's drive Z: names it
    printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

check() { # check WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    fi
}

sql() { # sql URI STATEMENT
    "$psql" -X -q -A -t -v ON_ERROR_STOP=1 -d "$1" -c "$2"
}

# A fresh database NAME on the test server: its URI.
database() {
    sql "$SSODIR_PG_URI" "CREATE DATABASE $1" >/dev/null
    printf '%s/%s' "${SSODIR_PG_URI%/*}" "$1"
}

# wintool OUT LOCATION PROGRAM ARGS...: a Windows program of the build on
# LOCATION, its exit code, output and messages (LF line ends) in
# OUT.{code,out,err}.
wintool() {
    local out=$1 location=$2 program=$3
    shift 3
    NNOTES_DATA="$location" wine "$win/$program" "$@" >"$out.out" 2>"$out.err" </dev/null
    echo $? >"$out.code"
    sed -i 's/\r$//' "$out.out" "$out.err"
}

lintool() { # lintool LOCATION PROGRAM ARGS...: a Linux program of the build
    local location=$1 program=$2
    shift 2
    NNOTES_DATA="$location" "$linux/$program" "$@"
}

uri=$(database win_shared)
printf 'Form,FirstName,LastName\nPerson,Łukasz,Müller\nPerson,小明,王\nPerson,Zoë,Brontë\n' \
    >"$work/people.csv"
for server in "Alpha/Acme" "東京/Acme"; do
    { lintool "$uri" tools/dirctl create "$server" names.nsf &&
        lintool "$uri" tools/dirctl import "$server" names.nsf "$work/people.csv"; } \
        >/dev/null 2>"$work/setup.err" || cat "$work/setup.err" >&2
done
first=$(lintool "$uri" tools/dirctl list "東京/Acme" names.nsf | awk -F '\t' 'NR == 2 { print $1 }')

# setsso.exe writes, the Linux dirctl reads it back; names.exe then lists it.
wintool "$work/setsso" "$uri" setsso/setsso.exe "東京/Acme" "$first" "CN=王小明/O=Łódź"
check "setsso.exe on the server: exit code" 0 "$(cat "$work/setsso.code")"
check "setsso.exe on the server: messages" "" "$(cat "$work/setsso.err")"
check "setsso.exe seen by the Linux dirctl" "CN=王小明/O=Łódź" \
    "$(lintool "$uri" tools/dirctl get "東京/Acme" names.nsf "$first" SSOName)"
wintool "$work/names" "$uri" names/names.exe "東京/Acme" "$(winpath "$work/win.cache")"
lintool "$uri" names/names "東京/Acme" "$work/linux.cache" 2>/dev/null
check "names.exe after setsso.exe: exit code" 0 "$(cat "$work/names.code")"
check "names.exe and the Linux names: the same cache" "$(od -c "$work/linux.cache")" \
    "$(od -c "$work/win.cache" 2>&1)"

# Nothing listens on port 1; a server whose processes are stopped (SIGSTOP)
# takes the connection and never answers: both are status 50, within the
# connect timeout (2 s here, and 5 s, ours, when the location gives none).
own="$SSODIR_PG_ROOT/hung-$$"
hung=$(bash "$SSODIR_PG_SCRIPT" start "$own")
postmaster=$(head -n 1 "$own/data/postmaster.pid")
kill -STOP "$postmaster"
unreachable="NSFDbOpenExtended rc 49202: The database server cannot be reached (see NNOTES_DATA and connect_timeout)
Directory error 50, probably with server name Alpha/Acme"
for location in "postgresql://nnotes@127.0.0.1:1/postgres" "$hung?connect_timeout=2" "$hung"; do
    started=$SECONDS
    wintool "$work/unreachable" "$location" names/names.exe "Alpha/Acme" "$(winpath "$work/u.cache")"
    took=$((SECONDS - started))
    check "$location: exit code" 50 "$(cat "$work/unreachable.code")"
    check "$location: message" "$unreachable" "$(cat "$work/unreachable.err")"
    check "$location: within the connect timeout (took $took s)" yes "$([ "$took" -le 9 ] && echo yes)"
done
kill -CONT "$postmaster"

# A role that logs in with a password over TCP: a wrong one is status 51;
# without one in the location, libpq takes it from pgpass.conf in the
# user's %APPDATA%\postgresql.
sql "$SSODIR_PG_URI" "CREATE ROLE ann LOGIN PASSWORD 'Zoë-S3cret'" >/dev/null
sql "$uri" "GRANT ALL ON SCHEMA nnotes TO ann; GRANT ALL ON ALL TABLES IN SCHEMA nnotes TO ann;
    GRANT ALL ON ALL SEQUENCES IN SCHEMA nnotes TO ann" >/dev/null
hostport=${SSODIR_PG_URI#postgresql://nnotes@}
hostport=${hostport%%/*}
wintool "$work/wrong" "postgresql://ann:wrong@$hostport/win_shared" names/names.exe "Alpha/Acme" \
    "$(winpath "$work/p.cache")"
check "a wrong password: exit code" 51 "$(cat "$work/wrong.code")"
check "a wrong password: message" "NSFDbOpenExtended rc 32819: The database server refused the login: authentication failed
Directory error 51, probably with server name Alpha/Acme" "$(cat "$work/wrong.err")"
# The profile is Łukasz (Wine names it after USER), whose Ł code page 1252
# lacks: its %APPDATA% is found through the wide API, since a console's
# `echo %APPDATA%` gives Lukasz, another folder.
profile="Łukasz"
# Wine makes a new USER's profile only when it starts its server under that
# USER: one still running from the tests before (as root) is stopped first.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
appdata=$(USER=$profile wine "$win/tests/win32/ansi_tool.exe" appdata 2>/dev/null)
check "the profile's %APPDATA% keeps its letters" yes \
    "$(case "$appdata" in *"\\$profile\\"*) echo yes ;; *) echo "$appdata" ;; esac)"
appdata=$(winepath -u "$appdata" 2>/dev/null)
mkdir -p "$appdata/postgresql"
pgpass="$appdata/postgresql/pgpass.conf"
printf '127.0.0.1:%s:win_shared:ann:Zoë-S3cret\r\n' "${hostport#*:}" >"$pgpass"
USER=$profile wintool "$work/pgpass" "postgresql://ann@$hostport/win_shared" names/names.exe \
    "Alpha/Acme" "$(winpath "$work/p.cache")"
check "the password from pgpass.conf: exit code ($(cat "$work/pgpass.err"))" 0 \
    "$(cat "$work/pgpass.code")"
# A caller without the UTF-8 manifest, in code page 1252, where libpq reads
# the environment and the profile's folder: the same pgpass.conf, and
# PGPASSWORD, whose ë is another byte in 1252 than on the server.
USER=$profile wintool "$work/ansi" "postgresql://ann@$hostport/win_shared" \
    tests/win32/ansi_tool.exe open "Alpha/Acme"
check "code page 1252, the password from pgpass.conf of $profile ($(cat "$work/ansi.out"))" 0 \
    "$(cat "$work/ansi.code")"
rm -f "$pgpass"
pgpass=""
PGPASSWORD="Zoë-S3cret" USER=$profile wintool "$work/ansi" "postgresql://ann@$hostport/win_shared" \
    tests/win32/ansi_tool.exe open "Alpha/Acme"
check "code page 1252, the password from PGPASSWORD ($(cat "$work/ansi.out"))" 0 \
    "$(cat "$work/ansi.code")"
PGPASSWORD="wrong" USER=$profile wintool "$work/ansi" "postgresql://ann@$hostport/win_shared" \
    tests/win32/ansi_tool.exe open "Alpha/Acme"
check "code page 1252, a wrong PGPASSWORD ($(cat "$work/ansi.out"))" 51 "$(cat "$work/ansi.code")"

# This libpq has no TLS: a location that requires it is refused before
# anything is sent, never served in the clear.
for location in "$uri?sslmode=require" "$uri?sslmode=verify-full"; do
    wintool "$work/tls" "$location" names/names.exe "Alpha/Acme" "$(winpath "$work/t.cache")"
    check "$location: exit code" 58 "$(cat "$work/tls.code")"
    check "$location: message" "NSFDbOpenExtended rc 32826: The location asks for TLS (sslmode), which this build's database client does not have: nothing was sent to the server
Directory error 58, probably with server name Alpha/Acme" "$(cat "$work/tls.err")"
done
PGSSLMODE=require wintool "$work/tls" "$uri" names/names.exe "Alpha/Acme" "$(winpath "$work/t.cache")"
check "PGSSLMODE=require: exit code" 58 "$(cat "$work/tls.code")"

# A value libpq does not take (letter case counts) is a bad location, found
# before anything is sent, not a server to try again; dirctl.exe names the
# option and the values libpq takes.
for location in "$uri?sslmode=REQUIRE" "$uri?target_session_attrs=primär"; do
    wintool "$work/refused" "$location" names/names.exe "Alpha/Acme" "$(winpath "$work/r.cache")"
    check "$location: exit code" 55 "$(cat "$work/refused.code")"
    check "$location: message" "NSFDbOpenExtended rc 32823: The data location is not a database URI that can be read (see NNOTES_DATA)
Directory error 55, probably with server name Alpha/Acme" "$(cat "$work/refused.err")"
done
PGSSLMODE=bogus wintool "$work/refused" "$uri" tools/dirctl.exe servers
check "PGSSLMODE=bogus: dirctl.exe's exit code" 2 "$(cat "$work/refused.code")"
check "PGSSLMODE=bogus: dirctl.exe names the option" "dirctl: data location $uri (set by NNOTES_DATA): PGSSLMODE \"bogus\" (sslmode) is not one of the values libpq takes: disable, allow, prefer, require, verify-ca or verify-full" \
    "$(grep '^dirctl: data location' "$work/refused.err")"

# The server stopped while names.exe streams a search: names.exe writes into
# a pipe that is read no further until the server is down.  Status 52; once
# the server is back, the next run lists everyone.
own="$SSODIR_PG_ROOT/stopped-$$"
stopped=$(bash "$SSODIR_PG_SCRIPT" start "$own")
awk 'BEGIN { print "Form,FirstName,LastName,Comment"; pad = sprintf("%400s", "");
             for (i = 0; i < 40000; i++) print "Person,S" i ",Lee," pad }' >"$work/big.csv"
{ lintool "$stopped" tools/dirctl create "Alpha/Acme" names.nsf &&
    lintool "$stopped" tools/dirctl import "Alpha/Acme" names.nsf "$work/big.csv"; } >/dev/null 2>"$work/setup.err" || cat "$work/setup.err" >&2
mkfifo "$work/cache.fifo"
wintool "$work/cut" "$stopped" names/names.exe "Alpha/Acme" "$(winpath "$work/cache.fifo")" &
names=$!
exec 3<"$work/cache.fifo"
head -c 100000 <&3 >/dev/null
bash "$SSODIR_PG_SCRIPT" halt "$own"
cat <&3 >/dev/null
exec 3<&-
wait "$names"
check "the server stopped in the middle of a search: exit code" 52 "$(cat "$work/cut.code")"
check "the server stopped in the middle of a search: message" "NSFSearch rc 49204: The connection to the database server was lost; the call did not complete
Directory error 52, probably with server name Alpha/Acme" "$(cat "$work/cut.err")"
bash "$SSODIR_PG_SCRIPT" resume "$own" >/dev/null
wintool "$work/again" "$stopped" names/names.exe "Alpha/Acme" "$(winpath "$work/again.cache")"
check "the next run: exit code" 0 "$(cat "$work/again.code")"
check "the next run: every person" 40000 "$(wc -l <"$work/again.cache")"

# An install of nnotes.dll without the module, and one of the module
# without the libpq.dll it links: status 60, which names the module.
for parts in "nnotes.dll" "nnotes.dll nnotes-postgres.dll"; do
    folder="$work/install-$(echo "$parts" | wc -w)"
    mkdir -p "$folder"
    cp "$win/names/names.exe" "$folder/"
    for part in $parts; do cp "$win/nnotes/$part" "$folder/"; done
    NNOTES_DATA="$uri" WINEPATH="" wine "$folder/names.exe" "Alpha/Acme" "$(winpath "$work/m.cache")" \
        >/dev/null 2>"$work/missing.err" </dev/null
    check "only $parts: exit code" 60 "$?"
    check "only $parts: message" "NSFDbOpenExtended rc 60: PostgreSQL support is not installed (nnotes-postgres.dll not found, or not a module of this build; see NNOTES_POSTGRES_MODULE)" \
        "$(head -n 1 "$work/missing.err" | tr -d '\r')"
done

# The module in a folder of its own (NNOTES_POSTGRES_MODULE), with the
# libpq.dll it links beside it and nowhere else on the search path.
folder="$work/install-apart"
mkdir -p "$folder/program" "$folder/Zoë module"
cp "$win/names/names.exe" "$win/nnotes/nnotes.dll" "$folder/program/"
cp "$win/nnotes/nnotes-postgres.dll" "$win/nnotes/libpq.dll" "$folder/Zoë module/"
NNOTES_DATA="$uri" NNOTES_POSTGRES_MODULE="$(winpath "$folder/Zoë module/nnotes-postgres.dll")" \
    WINEPATH="" wine "$folder/program/names.exe" "Alpha/Acme" "$(winpath "$work/apart.cache")" \
    >/dev/null 2>"$work/apart.err" </dev/null
code=$?
check "the module apart, libpq.dll beside it: exit code ($(tr -d '\r' <"$work/apart.err"))" 0 "$code"

echo "postgres (Windows): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
