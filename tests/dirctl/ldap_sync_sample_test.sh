#!/usr/bin/env bash
# dirctl sync of the sample directory (examples/sample-directory.csv, the
# shapes a real directory has) into a throwaway slapd: every person
# arrives, none refused; what the sync does not own stays (a password set
# with ldappasswd still binds after a change, an auxiliary class of another
# program keeps its attribute); a cleared SSO name finds no one; a map file
# changes the entries and a wrong one stops the run before anything is
# written; export --no-sso-schema loads into a slapd without ssodir's
# schema; the lock lets one run at a time write.  The server is slapd, or
# 389 Directory Server (389ds: SCHEMA is then 99ssodir.ldif; skipped when
# 389-ds-base is not installed, but never in CI).
#   ldap_sync_sample_test.sh DIRCTL SETSSO SAMPLE_CSV SCHEMA [slapd|389ds]
set -eu
dirctl=$1 setsso=$2 sample=$3 schema=$4 kind=${5:-slapd}
. "$(dirname "$0")/../common/slapd.sh"
. "$(dirname "$0")/../common/ds389.sh"
work=$(mktemp -d)
trap 'slapd_stop; ds389_stop; rm -rf "$work"' EXIT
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
if [ "$kind" = 389ds ]; then
    ds389_require
    ds389_setup "$work" "$suffix" "$schema" || fail "389-DS did not start"
    ds389_base_entries "$suffix" | ldapadd -x -H "$ds389_url" -D "$admin" -y "$work/password" >/dev/null ||
        fail "ldapadd of the base entries"
    url=$ds389_url
else
    slapd_setup "$work" "$suffix" "$schema"
    slapd_base_entries "$suffix" | slapadd -q -f "$work/slapd.conf" || fail "slapadd of the base entries"
    slapd_start "$work" || fail "slapd did not start"
    url=$slapd_url
fi
server_pid() { [ "$kind" = 389ds ] && echo "$ds389_pid" || echo "$slapd_pid"; }
ldap() { ldapsearch -x -H "$url" -D "$admin" -y "$work/password" -LLL -o ldif-wrap=no "$@"; }
sync() {
    code=0
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$@" "$server" names.nsf 2>"$work/err" || code=$?
}
entries() {
    awk '/^ / { line = line substr($0, 2); next } { if (NR > 1) print line; line = $0 } END { print line }' |
        awk -v RS= '{ n = split($0, l, "\n"); for (i = 2; i <= n; i++) print l[1] "\001" l[i] }' | sort
}
# (the superior classes 389-DS adds are left out of both sides)
superiors() { if [ "$kind" = 389ds ]; then ds389_superiors; else cat; fi; }
same() {
    "$dirctl" export --ldif --base "$suffix" "$@" "$server" names.nsf 2>/dev/null | entries | superiors >"$work/want"
    # (less what another program put there, which the sync leaves alone)
    ldap -b "$suffix" "(ssoNoteId=*)" '*' | entries | superiors |
        grep -av $'\001\\(dc: ann\\|userPassword::\\? .*\\|objectClass: dcObject\\)$' >"$work/got"
    cmp -s "$work/want" "$work/got" ||
        fail "the server differs from export --ldif: $(diff "$work/want" "$work/got" | tr '\001' ' ' | head -20)"
}
"$dirctl" create "$server" names.nsf 2>/dev/null
"$dirctl" import "$server" names.nsf "$sample" 2>/dev/null
persons=$(awk -F, 'NR > 1 && $1 == "Person"' "$sample" | wc -l)

# Every person of the sample arrives: no empty value, no attribute the
# schema lacks, a person without a last name gets the sn the docs give.
sync --verbose
[ "$code" = 0 ] || fail "the sample directory: exit $code: $(cat "$work/err")"
grep -q "(full): $persons added, 0 modified, 0 deleted, 0 renamed, 0 refused\$" "$work/err" ||
    fail "the sample directory: $(cat "$work/err")"
same
[ "$(ldap -b "$suffix" "(uid=madonna)" sn | sed -n 's/^sn: //p')" = Madonna ] ||
    fail "a person without a last name: $(ldap -b "$suffix" "(uid=madonna)")"

# What the sync does not own stays: a password, another program's class.
ann="uid=alee,$suffix"
if [ "$kind" = 389ds ]; then
    # (its password modify operation wants TLS: the password as an attribute)
    printf 'dn: %s\nchangetype: modify\nreplace: userPassword\nuserPassword: Änn-pw-1\n' "$ann" |
        ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null || fail "a password set"
else
    ldappasswd -x -H "$url" -D "$admin" -y "$work/password" -s 'Änn-pw-1' "$ann" >/dev/null ||
        fail "ldappasswd"
fi
printf 'dn: %s\nchangetype: modify\nadd: objectClass\nobjectClass: dcObject\n-\nadd: dc\ndc: ann\n' "$ann" |
    ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null || fail "ldapmodify"
"$setsso" "$server" 1 "CN=Ann Lee/O=Acme" >/dev/null
"$dirctl" unset "$server" names.nsf 1 InternetAddress 2>/dev/null
sync
[ "$code" = 0 ] || fail "a change after ldappasswd: exit $code: $(cat "$work/err")"
ldapwhoami -x -H "$url" -D "$ann" -w 'Änn-pw-1' >/dev/null || fail "the password set by ldappasswd no longer binds"
[ "$(ldap -b "$ann" -s base dc | sed -n 's/^dc: //p')" = ann ] || fail "another program's attribute went"
ldap -b "$ann" -s base mail | grep -q '^mail:' && fail "an item removed kept its attribute"
"$dirctl" set "$server" names.nsf 1 InternetAddress ann.lee@acme.example 2>/dev/null

# A person given another's ShortName: the rename is refused naming both
# notes, nothing reaches the other's entry, every run says so until it is
# resolved, and then the entry moves.
"$dirctl" set "$server" names.nsf 7 ShortName jgarcia 2>/dev/null
"$setsso" "$server" 7 "CN=Zoë Ørsted/O=Acme" >/dev/null
for run in 1 2; do
    sync
    [ "$code" = 4 ] || fail "a ShortName taken ($run): exit $code: $(cat "$work/err")"
    grep -q "^dirctl: refused uid=jgarcia,$suffix: Already exists (the DN holds the entry of note 8; the entry of note 7 stays at uid=zorsted,$suffix" "$work/err" ||
        fail "a ShortName taken ($run): $(cat "$work/err")"
    [ "$(ldap -b "$suffix" "(ssoName=CN=Zoë Ørsted/O=Acme)" ssoNoteId | sed -n 's/^ssoNoteId: //p')" = 7 ] ||
        fail "the SSO name of note 7 is not on its own entry alone"
    [ "$(ldap -b "uid=jgarcia,$suffix" -s base givenName | sed -n 's/^givenName:: //p' | base64 -d)" = José ] ||
        fail "note 8's entry was changed"
done
"$dirctl" set "$server" names.nsf 8 ShortName jose.garcia 2>/dev/null
sync
[ "$code" = 0 ] || fail "a ShortName freed: exit $code: $(cat "$work/err")"
same

# A cleared SSO name is removed, not sent empty, and finds no one.
"$setsso" "$server" 1 "" >/dev/null
sync
[ "$code" = 0 ] || fail "a cleared SSO name: exit $code: $(cat "$work/err")"
[ -z "$(ldap -b "$suffix" "(ssoName=CN=Ann Lee/O=Acme)" dn)" ] || fail "a cleared SSO name still finds the person"
ldap -b "$suffix" "(objectClass=dcObject)" '*' | grep -q '^dc: ann' || fail "a change lost another program's attribute"

# A map file: Comment left out, Department written; a wrong one stops the
# run before anything is written.
printf '# the sample map\nComment -\nListName   departmentNumber  # a comment\n' >"$work/map"
"$dirctl" set "$server" names.nsf 2 ListName "Sales" 2>/dev/null
sync --map "$work/map" --verbose --full
[ "$code" = 0 ] || fail "--map: exit $code: $(cat "$work/err")"
grep -q '^left out .* items that the LDAP map gives no attribute: "Comment"' "$work/err" ||
    fail "--map: the summary: $(cat "$work/err")"
[ "$(ldap -b "uid=jpublic,$suffix" -s base departmentNumber | sed -n 's/^departmentNumber: //p')" = Sales ] ||
    fail "--map: the attribute of the map"
[ -z "$(ldap -b "$suffix" "(description=two spaces inside the first name)" dn)" ] ||
    fail "--map: an item left out stayed on the server"
same --map "$work/map"
printf 'Comment description extra\n' >"$work/bad.map"
sync --map "$work/bad.map"
[ "$code" = 3 ] && grep -q "bad.map: line 1 is not" "$work/err" || fail "a wrong map: exit $code: $(cat "$work/err")"

# The lock: a live run elsewhere holds it (exit 6, nothing written); an
# expired one is taken over.
until=$(($(date +%s) + 600))
printf 'dn: cn=ssodir-sync-lock,%s\nobjectClass: applicationProcess\ncn: ssodir-sync-lock\ndescription: other.host 4242 %s\n' \
    "$suffix" "$until" | ldapadd -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
"$setsso" "$server" 2 "CN=Locked Out/O=Acme" >/dev/null
sync
[ "$code" = 6 ] || fail "a lock held elsewhere: exit $code: $(cat "$work/err")"
grep -q "another dirctl sync is writing under $suffix (process 4242 on other.host, until " "$work/err" ||
    fail "a lock held elsewhere: $(cat "$work/err")"
[ -z "$(ldap -b "$suffix" "(ssoName=CN=Locked Out/O=Acme)" dn)" ] || fail "a run without the lock wrote"
printf 'dn: cn=ssodir-sync-lock,%s\nchangetype: modify\nreplace: description\ndescription: other.host 4242 1000\n' \
    "$suffix" | ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
sync
[ "$code" = 0 ] || fail "an expired lock: exit $code: $(cat "$work/err")"
[ -n "$(ldap -b "$suffix" "(ssoName=CN=Locked Out/O=Acme)" dn)" ] || fail "the run after an expired lock"
[ -z "$(ldap -b "$suffix" "(cn=ssodir-sync-lock)" dn)" ] || fail "the lock was not released"

# A state that cannot be trusted gives a full sync: a stamp of -1, one
# ahead of the directory, a directory restored from its backup; and a run
# after one that refused entries tries them again.
stamp() {
    printf 'dn: cn=ssodir-sync,%s\nchangetype: modify\nreplace: ssoSyncStamp\nssoSyncStamp: %s\n' "$suffix" "$1" |
        ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
}
stamp -1
"$dirctl" delete "$server" names.nsf 3 2>/dev/null
sync
[ "$code" = 0 ] && grep -q '(full): .* 1 deleted' "$work/err" || fail "a stamp of -1: $(cat "$work/err")"
same
stamp 9999999999999999
"$setsso" "$server" 2 "CN=Ahead/O=Acme" >/dev/null
sync
[ "$code" = 0 ] && grep -q '(full): ' "$work/err" || fail "a stamp ahead: $(cat "$work/err")"
same
cp -a "$NNOTES_DATA" "$work/backup"
"$dirctl" delete "$server" names.nsf 4 2>/dev/null
"$setsso" "$server" 5 "CN=After The Backup/O=Acme" >/dev/null
sync
[ "$code" = 0 ] || fail "before the restore: $(cat "$work/err")"
rm -rf "$NNOTES_DATA"
cp -a "$work/backup" "$NNOTES_DATA"
sync
[ "$code" = 0 ] && grep -q 'no longer has the last change the server.s sync state saw' "$work/err" &&
    grep -q '(full): 1 added' "$work/err" || fail "a restored directory: $(cat "$work/err")"
same
"$dirctl" set "$server" names.nsf 6 LdapDN "uid=skierkegaard,ou=Missing,$suffix" 2>/dev/null
sync
[ "$code" = 4 ] || fail "a missing parent: exit $code: $(cat "$work/err")"
printf 'dn: ou=Missing,%s\nobjectClass: organizationalUnit\nou: Missing\n' "$suffix" |
    ldapadd -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
sync
[ "$code" = 0 ] && grep -q '(full): 0 added, 0 modified, 0 deleted, 1 renamed, 0 refused' "$work/err" || fail "a refused entry tried again: $(cat "$work/err")"
same
"$dirctl" unset "$server" names.nsf 6 LdapDN 2>/dev/null
sync
same

# A server that stops answering (SIGSTOP) fails the run with exit 5 within
# --timeout: before the bind, and in the middle of a run; the next run,
# once it answers again, sets everything right.
stalled() { # OPTION...: a run against the stopped server, its exit code in $code
    code=0
    timeout 60 "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" --timeout 2 "$@" "$server" names.nsf 2>"$work/err" || code=$?
}
kill -STOP "$(server_pid)"
stalled
kill -CONT "$(server_pid)"
[ "$code" = 5 ] || fail "a stalled server at the bind: exit $code: $(cat "$work/err")"
awk 'BEGIN { print "Form,FirstName,LastName,ShortName";
    for (i = 1; i <= 3000; i++) printf "Person,S%d,Stalled,s%d\n", i, i }' >"$work/many.csv"
"$dirctl" import "$server" names.nsf "$work/many.csv" 2>/dev/null
"$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" --password-file "$work/password" \
    --timeout 2 "$server" names.nsf 2>"$work/err" &
run=$!
sleep 0.4
kill -STOP "$(server_pid)"
code=0
wait "$run" || code=$?
kill -CONT "$(server_pid)"
if [ "$code" != 0 ]; then
    [ "$code" = 5 ] || fail "a server stalled in the middle of a run: exit $code: $(cat "$work/err")"
    grep -q "^dirctl: the LDAP server $url" "$work/err" || fail "a stalled server: $(cat "$work/err")"
fi
sync
[ "$code" = 0 ] || fail "the run after a stalled server: exit $code: $(cat "$work/err")"
same

# A sync account under a size limit of 500 (Debian's default) over 3,000
# persons: the listing is asked for in pages; one the server still cuts
# short fails the run, which records nothing; once the account may list
# every page, the run removes what is gone.
restart() {
    slapd_stop
    slapd -f "$work/slapd.conf" -h "$url" -d 0 2>>"$work/slapd.log" &
    slapd_pid=$!
    for _ in $(seq 50); do
        ldapsearch -x -H "$url" -b "" -s base -LLL dn >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "slapd did not start again"
}
syncer="cn=sync,$suffix" reader="cn=reader,$suffix"
for account in sync reader; do
    printf 'dn: cn=%s,%s\nobjectClass: applicationProcess\nobjectClass: simpleSecurityObject\ncn: %s\nuserPassword: %s\n\n' \
        "$account" "$suffix" "$account" "$slapd_password"
done | ldapadd -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
# limited [paged]: the sync account may list 500 entries, and with
# "paged" any number in pages; it writes, everyone else reads.
if [ "$kind" = 389ds ]; then
    printf 'dn: %s\nchangetype: modify\nadd: aci\naci: (targetattr="*")(version 3.0; acl "dirctl sync"; allow (all) userdn="ldap:///%s";)\n' \
        "$suffix" "$syncer" | ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
fi
limited() {
    if [ "$kind" = 389ds ]; then
        printf 'dn: %s\nchangetype: modify\nreplace: nsSizeLimit\nnsSizeLimit: 500\n-\nreplace: nsPagedSizeLimit\n%s' \
            "$syncer" "${1:+nsPagedSizeLimit: -1
}" | ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
        return
    fi
    cp "$work/slapd.conf.unlimited" "$work/slapd.conf"
    printf 'limits dn.exact="%s" size=500%s\naccess to * by dn.exact="%s" write by * read\n' \
        "$syncer" "${1:+ size.prtotal=unlimited}" "$syncer" >>"$work/slapd.conf"
    restart
}
[ "$kind" = 389ds ] || cp "$work/slapd.conf" "$work/slapd.conf.unlimited"
limited
state() { ldap -b "cn=ssodir-sync,$suffix" -s base ssoSyncStamp | sed -n 's/^ssoSyncStamp: //p'; }
before=$(state)
for id in $(seq 100 199); do "$dirctl" delete "$server" names.nsf $((id + 40)) 2>/dev/null; done
code=0
"$dirctl" sync --ldap "$url" --base "$suffix" --bind "$syncer" --password-file "$work/password" \
    --full "$server" names.nsf 2>"$work/err" || code=$?
[ "$code" = 5 ] || fail "a listing over the size limit: exit $code: $(cat "$work/err")"
grep -q "^dirctl: the listing of the entries under $suffix was cut short (Size limit exceeded" "$work/err" ||
    fail "a listing over the size limit: $(cat "$work/err")"
[ "$(state)" = "$before" ] || fail "a run whose listing was cut short wrote the state"
# The fix the line gives names each server's setting.
grep -q '(slapd: limits dn.exact="BIND DN" size=unlimited; 389 Directory Server: nsPagedSizeLimit: -1 on the bind DN.s entry)$' \
    "$work/err" || fail "the fix of a size limit: $(cat "$work/err")"
limited paged
if [ "$kind" = 389ds ]; then
    # 389-DS also stops a search that looks through more entries than the
    # account's look-through limit (5,000 by default): the same, with its
    # own fix.
    printf 'dn: %s\nchangetype: modify\nreplace: nsLookThroughLimit\nnsLookThroughLimit: 1000\n' "$syncer" |
        ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
    code=0
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$syncer" --password-file "$work/password" \
        --full "$server" names.nsf 2>"$work/err" || code=$?
    [ "$code" = 5 ] || fail "a listing over the look-through limit: exit $code: $(cat "$work/err")"
    grep -q "^dirctl: the listing of the entries under $suffix was cut short (Administrative limit exceeded.*; the bind DN needs a look-through limit that allows every entry of the base (389 Directory Server: nsPagedLookThroughLimit: -1 on the bind DN.s entry)\$" \
        "$work/err" || fail "a listing over the look-through limit: $(cat "$work/err")"
    [ "$(state)" = "$before" ] || fail "a run whose listing was cut short wrote the state"
    printf 'dn: %s\nchangetype: modify\nadd: nsPagedLookThroughLimit\nnsPagedLookThroughLimit: -1\n' "$syncer" |
        ldapmodify -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
fi
code=0
"$dirctl" sync --ldap "$url" --base "$suffix" --bind "$syncer" --password-file "$work/password" \
    --full "$server" names.nsf 2>"$work/err" || code=$?
[ "$code" = 0 ] || fail "a paged listing: exit $code: $(cat "$work/err")"
grep -q ' 100 deleted, ' "$work/err" || fail "a paged listing: $(cat "$work/err")"
same

# Checks before anything is written, each one line with the cause and the
# fix: a base that is missing, an account that may not write (and, below,
# a server without the schema).
checked() { # WHAT MESSAGE OPTION...: exit 5, the message alone, nothing written
    local what=$1 message=$2
    shift 2
    code=0
    "$dirctl" sync --ldap "$url" --password-file "$work/password" "$@" "$server" names.nsf \
        2>"$work/err" || code=$?
    [ "$code" = 5 ] || fail "$what: exit $code: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] && grep -q "$message" "$work/err" || fail "$what: $(cat "$work/err")"
}
checked "a missing base" "^dirctl: the base ou=Nowhere,$suffix does not exist on the server: add it" \
    --base "ou=Nowhere,$suffix" --bind "$admin" --full
checked "an account that may not write" "^dirctl: the bind DN may not write under $suffix (Insufficient access): give it write access to the base (slapd: access to .*; 389 Directory Server: aci: (targetattr=\"\*\")(version 3.0; acl \"dirctl sync\"; allow (all) userdn=\"ldap:///BIND DN\";) on the base)\$" \
    --base "$suffix" --bind "$reader" --full
[ "$(state)" != "$before" ] || fail "the state"

# export --no-sso-schema loads into a server that has no ssodir schema.
"$dirctl" export --ldif --no-sso-schema --base "$suffix" "$server" names.nsf >"$work/plain.ldif" 2>/dev/null
! grep -qi 'sso' "$work/plain.ldif" || fail "--no-sso-schema wrote ssodir's classes"
if [ "$kind" = 389ds ]; then
    { ds389_base_entries "$suffix"; echo; cat "$work/plain.ldif"; } >"$work/stock.ldif"
    ds389_stop
    ds389_schema_off
    ds389_load "$work/stock.ldif" 2>"$work/err" || fail "--no-sso-schema into a stock 389-DS: $(cat "$work/err")"
    ds389_start || fail "389-DS without the schema did not start"
    [ "$(ldap -b "$suffix" "(objectClass=inetOrgPerson)" dn | grep -c '^dn:')" -gt 20 ] ||
        fail "--no-sso-schema into a stock 389-DS: the persons are not there"
else
    mkdir -p "$work/stock"
    slapd_setup "$work/stock" "$suffix" /dev/null
    sed -i '/^include \/dev\/null$/d; /ssoNoteId/d' "$work/stock/slapd.conf"
    { slapd_base_entries "$suffix"; echo; cat "$work/plain.ldif"; } >"$work/stock.ldif"
    slapadd -q -f "$work/stock/slapd.conf" -l "$work/stock.ldif" 2>"$work/err" ||
        fail "--no-sso-schema into a stock slapd: $(cat "$work/err")"
    slapd_stop
    slapd_start "$work/stock" || fail "the stock slapd did not start"
    url=$slapd_url
fi
# (the line names the form of the schema for each server: ssodir.ldif
# for slapd's cn=config, 99ssodir.ldif for 389-DS)
checked "a server without the schema" "^dirctl: the server has no ssodir schema (its object classes lack ssoPerson): load .*ssodir.ldif (slapd's cn=config.* 99ssodir.ldif .*(389 Directory Server: dsconf INSTANCE schema reload)$" \
    --base "$suffix" --bind "$admin" --full
echo "ldap sync of the sample directory: ok"
