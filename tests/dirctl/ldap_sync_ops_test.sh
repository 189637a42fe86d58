#!/usr/bin/env bash
# dirctl sync's operation options against a throwaway slapd, on the sample
# directory (examples/sample-directory.csv):
#   --dry-run writes nothing (no entry, no state, no lock: the server dumps
#   the same before and after, also while another run holds the lock), and
#   its counts are those of the real run that follows: the first run, then
#   a setsso, a delete, a rename (to a ShortName outside ASCII) and a new
#   person in one run;
#   --quiet prints nothing for a clean run, and still names a refusal;
#   --watch prints a summary for the runs that change something only;
#   the progress line on a terminal has the total.
#   ldap_sync_ops_test.sh DIRCTL SETSSO SAMPLE_CSV SCHEMA
set -eu
[ -z "${KEEP:-}" ] || set -x
dirctl=$1 setsso=$2 sample=$3 schema=$4
. "$(dirname "$0")/../common/slapd.sh"
work=$(mktemp -d)
bg=
trap '[ -z "$bg" ] || kill -9 "$bg" 2>/dev/null || true; slapd_stop; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
export NNOTES_DATA=$work/data LC_ALL=C
mkdir -p "$NNOTES_DATA"
unset LDAPBINDPW
suffix="dc=acme,dc=example"
server="Alpha/Acme"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"
slapd_setup "$work" "$suffix" "$schema"
slapd_base_entries "$suffix" | slapadd -q -f "$work/slapd.conf" || fail "slapadd of the base entries"
slapd_start "$work" || fail "slapd did not start"
url=$slapd_url
sync() { # OPTION...: stdout in $work/out, stderr in $work/err, exit code in $code
    code=0
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$@" "$server" names.nsf >"$work/out" 2>"$work/err" || code=$?
}
dump() { # every entry of the server, operational attributes included
    ldapsearch -x -H "$url" -D "$admin" -y "$work/password" -LLL -o ldif-wrap=no -b "$suffix" \
        '(objectClass=*)' '*' '+' | sort
}
counts() { sed -n 's/^.*): //p' "$work/err" | tail -1; }
"$dirctl" create "$server" names.nsf 2>/dev/null
"$dirctl" import "$server" names.nsf "$sample" 2>/dev/null

# A dry run, then the real one, twice: before the first sync, and after a
# setsso, a delete, a rename and a new person.
dry_then_real() { # WHAT
    dump >"$work/before"
    sync --dry-run
    [ "$code" = 0 ] || fail "$1: a dry run: exit $code: $(cat "$work/err")"
    dump >"$work/after"
    cmp -s "$work/before" "$work/after" ||
        fail "$1: a dry run wrote: $(diff "$work/before" "$work/after" | head -20)"
    grep -q '^dry run: would sync names.nsf on server "Alpha/Acme" to ' "$work/err" ||
        fail "$1: a dry run's summary: $(cat "$work/err")"
    local dry lines
    dry=$(counts)
    cp "$work/out" "$work/dry.out"
    lines=$(grep -c '^\(add\|modify\|delete\|rename to\) ' "$work/out" || true)
    sync
    [ "$code" = 0 ] || fail "$1: the run after a dry run: exit $code: $(cat "$work/err")"
    [ "$(counts)" = "$dry" ] || fail "$1: the dry run said \"$dry\", the run did \"$(counts)\""
    local total
    total=$(counts | awk -F', ' '{ s = 0; for (i = 1; i <= 4; i++) s += $i; print s }')
    [ "$lines" = "$total" ] || fail "$1: the dry run showed $lines writes for \"$dry\": $(cat "$work/dry.out")"
}
dry_then_real "the first run"
[ "$(counts)" = "24 added, 0 modified, 0 deleted, 0 renamed, 0 refused" ] ||
    fail "the first run of the sample directory: $(cat "$work/err")"
"$setsso" "$server" 1 "CN=Zoë Östlund/O=Acme" >/dev/null
"$dirctl" delete "$server" names.nsf 3 2>/dev/null
"$dirctl" set "$server" names.nsf 2 ShortName "jürgen.李" 2>/dev/null
printf 'Form,ShortName,FirstName,LastName,SSOName\nPerson,li,Lei,李,CN=Lei Li/O=Acme\n' >"$work/new.csv"
"$dirctl" import "$server" names.nsf "$work/new.csv" 2>/dev/null
dry_then_real "the changes"
# (the renamed entry's uid is modified too)
[ "$(counts)" = "1 added, 2 modified, 1 deleted, 1 renamed, 0 refused" ] ||
    fail "the changes: $(cat "$work/err")"
grep -qx "rename to uid=jürgen.李,$suffix" "$work/dry.out" || fail "the dry run's rename: $(cat "$work/dry.out")"

# A dry run while another run holds the lock: it neither waits for the
# lock nor touches it.
until=$(($(date +%s) + 600))
printf 'dn: cn=ssodir-sync-lock,%s\nobjectClass: applicationProcess\ncn: ssodir-sync-lock\ndescription: other.host 4242 %s\n' \
    "$suffix" "$until" | ldapadd -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
"$setsso" "$server" 4 "CN=Under Lock/O=Acme" >/dev/null
dump >"$work/before"
sync --dry-run
[ "$code" = 0 ] && grep -q '0 added, 1 modified, ' "$work/err" ||
    fail "a dry run under another's lock: exit $code: $(cat "$work/err")"
dump >"$work/after"
cmp -s "$work/before" "$work/after" || fail "a dry run under another's lock wrote"
ldapdelete -x -H "$url" -D "$admin" -y "$work/password" "cn=ssodir-sync-lock,$suffix"

# On a terminal the progress line has the total of the documents the run
# takes (a full run: the directory's 24 persons, and the 8 others).
if command -v script >/dev/null; then
    script -qec "$(printf '%q ' "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" --full "$server" names.nsf)" /dev/null >"$work/tty" </dev/null ||
        fail "a run on a terminal: $(cat "$work/tty")"
    grep -aq 'syncing\.\.\. [0-9]* of 32 documents, ' "$work/tty" ||
        fail "the progress line on a terminal: $(cat -v "$work/tty")"
else
    echo "no script(1) (bsdutils): the progress line on a terminal is not checked"
fi

# A dry run is one run: with --watch it is a usage error, before the
# server is asked.
sync --dry-run --watch 5
[ "$code" = 1 ] && grep -q '^dirctl: --dry-run is one run that writes nothing: it does not go with --watch$' "$work/err" ||
    fail "--dry-run --watch: exit $code: $(cat "$work/err")"

# --quiet: nothing at all for a clean run, the refusal named for one that
# is not.
sync --quiet
[ "$code" = 0 ] && [ ! -s "$work/err" ] && [ ! -s "$work/out" ] ||
    fail "--quiet with a change: exit $code: $(cat "$work/err")"
sync --quiet
[ "$code" = 0 ] && [ ! -s "$work/err" ] || fail "--quiet with no change: exit $code: $(cat "$work/err")"
"$dirctl" set "$server" names.nsf 5 LdapDN "uid=nowhere,ou=Missing,$suffix" 2>/dev/null
sync --quiet
[ "$code" = 4 ] && grep -q "^dirctl: refused uid=nowhere,ou=Missing,$suffix: " "$work/err" ||
    fail "--quiet with a refusal: exit $code: $(cat "$work/err")"
"$dirctl" unset "$server" names.nsf 5 LdapDN 2>/dev/null
sync --quiet
[ "$code" = 0 ] || fail "--quiet after the refusal: exit $code: $(cat "$work/err")"

# --watch: the runs that change nothing print nothing; a setsso is one
# summary line.
"$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" --password-file "$work/password" \
    --watch 1 "$server" names.nsf 2>"$work/watch" &
bg=$!
sleep 3.5
[ ! -s "$work/watch" ] || fail "--watch printed runs that changed nothing: $(cat "$work/watch")"
"$setsso" "$server" 6 "CN=Watched Één/O=Acme" >/dev/null
for _ in $(seq 50); do
    grep -q '^synced ' "$work/watch" && break
    sleep 0.2
done
sleep 2.5
kill -TERM "$bg"
code=0
wait "$bg" || code=$?
bg=
[ "$code" = 0 ] || fail "--watch stopped by SIGTERM: exit $code: $(cat "$work/watch")"
[ "$(grep -c . "$work/watch")" = 1 ] &&
    grep -q '(incremental): 0 added, 1 modified, 0 deleted, 0 renamed, 0 refused$' "$work/watch" ||
    fail "--watch: $(cat "$work/watch")"
echo "ldap sync's operation options: ok"
