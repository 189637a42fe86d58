#!/usr/bin/env bash
# LDIF against a real LDAP server: a throwaway slapd (MDB backend, on
# 127.0.0.1, stopped at the end) is loaded with slapadd from dirctl's
# export, read back with ldapsearch, and imported again; the first export
# must be the file imported, byte for byte, names must give the same people,
# and the second export the same entries.
# Every person carries ssodir's class, so the server finds one by its SSO
# name; the note IDs are the directory's own, and differ after the trip.
#   ldap_round_trip_test.sh DIRCTL NAMES LDIF SCHEMA
set -eu
dirctl=$1 names=$2 sample=$3 schema=$4
. "$(dirname "$0")/../common/slapd.sh"
work=$(mktemp -d)
stop() {
    slapd_stop
    rm -rf "$work"
}
trap stop EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
export NNOTES_DATA=$work/data
suffix="dc=acme,dc=example"

# The directory to start from, and what names makes of it.
"$dirctl" create "Alpha/Acme" names.nsf 2>/dev/null
"$dirctl" import --ldif "Alpha/Acme" names.nsf "$sample" 2>/dev/null
"$names" "Alpha/Acme" "$work/first.cache"
"$dirctl" export --ldif "Alpha/Acme" names.nsf "$work/export.ldif" 2>/dev/null
cmp -s "$sample" "$work/export.ldif" ||
    fail "the export is not the file imported: $(diff "$sample" "$work/export.ldif")"

slapd_setup "$work" "$suffix" "$schema"
slapd_base_entries "$suffix" >"$work/base.ldif"
slapadd -q -f "$work/slapd.conf" -l "$work/base.ldif" || fail "slapadd of the base entries"
slapadd -q -f "$work/slapd.conf" -l "$work/export.ldif" || fail "slapadd of dirctl's export"

slapd_start "$work" || fail "slapd did not start"
url=$slapd_url

ldapsearch -x -H "$url" -b "$suffix" -LLL -o ldif-wrap=78 \
    '(|(objectClass=inetOrgPerson)(objectClass=groupOfNames))' >"$work/search.ldif" ||
    fail "ldapsearch"
"$dirctl" create "Beta" names.nsf 2>/dev/null
"$dirctl" import --ldif "Beta" names.nsf "$work/search.ldif" 2>/dev/null || fail "import of ldapsearch's output"
"$names" "Beta" "$work/second.cache"
"$dirctl" export --ldif "Beta" names.nsf "$work/second.ldif" 2>/dev/null

# The server returns the entries in an order of its own, so the note IDs
# differ: the same people, and the same entries, in any order.
people() { cut -c14- "$1" | sort; }
[ "$(people "$work/first.cache")" = "$(people "$work/second.cache")" ] ||
    fail "names gives other people: $(diff <(people "$work/first.cache") <(people "$work/second.cache"))"
[ -s "$work/first.cache" ] || fail "no people in the cache"
[ "$(grep -c '^dn' "$work/second.ldif")" = "$(grep -c '^dn' "$sample")" ] ||
    fail "entries were lost on the way"
entries() { grep -v '^ssoNoteId: ' "$1" | awk -v RS= '{ gsub(/\n/, "\x01"); print }' | sort; }
[ "$(entries "$work/export.ldif")" = "$(entries "$work/second.ldif")" ] ||
    fail "the entries changed on the way: $(diff <(entries "$work/export.ldif") <(entries "$work/second.ldif") | tr '\001' '\n')"
# A person found by the SSO name the sample gives (when it gives one).
sso=$(sed -n 's/^ssoName: //p' "$sample" | head -1)
if [ -n "$sso" ]; then
    found=$(ldapsearch -x -H "$url" -b "$suffix" -LLL "(ssoName=$sso)" dn | grep -c '^dn' || true)
    [ "$found" = 1 ] || fail "ldapsearch (ssoName=$sso) finds $found entries"
fi
echo "ldap round trip: $(grep -c '^dn' "$work/second.ldif") entries, $(wc -l <"$work/second.cache") people: ok"
