#!/usr/bin/env bash
# LDIF against a real LDAP server: a throwaway slapd (MDB backend, on
# 127.0.0.1, stopped at the end) is loaded with slapadd from dirctl's
# export, read back with ldapsearch, and imported again; the first export
# must be the file imported, byte for byte, names must give the same people,
# and the second export the same entries.
#   ldap_round_trip_test.sh DIRCTL NAMES LDIF
set -eu
dirctl=$1 names=$2 sample=$3
work=$(mktemp -d)
slapd_pid=
stop() {
    if [ -n "$slapd_pid" ]; then
        kill "$slapd_pid" 2>/dev/null || true
        wait "$slapd_pid" 2>/dev/null || true
    fi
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

mkdir "$work/db"
cat >"$work/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
# Tagging options: language tags, and "phonetic" (naming any replaces the
# built-in lang-, so it is named too).
attributeoptions lang- phonetic
pidfile $work/slapd.pid
argsfile $work/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 10485760
suffix "$suffix"
rootdn "cn=admin,$suffix"
directory $work/db
CONF
cat >"$work/base.ldif" <<BASE
dn: $suffix
objectClass: dcObject
objectClass: organization
dc: acme
o: Acme

dn: ou=People,$suffix
objectClass: organizationalUnit
ou: People

dn: ou=Groups,$suffix
objectClass: organizationalUnit
ou: Groups
BASE
slapadd -q -f "$work/slapd.conf" -l "$work/base.ldif" || fail "slapadd of the base entries"
slapadd -q -f "$work/slapd.conf" -l "$work/export.ldif" || fail "slapadd of dirctl's export"

# A port of our own on 127.0.0.1: try a few until slapd listens on one.
url=
for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM % 20000)))
    slapd -f "$work/slapd.conf" -h "ldap://127.0.0.1:$port/" -d 0 2>"$work/slapd.log" &
    slapd_pid=$!
    for wait in $(seq 50); do
        if ldapsearch -x -H "ldap://127.0.0.1:$port/" -b "$suffix" -s base -LLL dn >/dev/null 2>&1; then
            url="ldap://127.0.0.1:$port/"
            break 2
        fi
        kill -0 "$slapd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$slapd_pid" 2>/dev/null || true
    wait "$slapd_pid" 2>/dev/null || true
    slapd_pid=
done
[ -n "$url" ] || { cat "$work/slapd.log" >&2; fail "slapd did not start"; }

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
entries() { awk -v RS= '{ gsub(/\n/, "\x01"); print }' "$1" | sort; }
[ "$(entries "$work/export.ldif")" = "$(entries "$work/second.ldif")" ] ||
    fail "the entries changed on the way: $(diff <(entries "$work/export.ldif") <(entries "$work/second.ldif") | tr '\001' '\n')"
echo "ldap round trip: $(grep -c '^dn' "$work/second.ldif") entries, $(wc -l <"$work/second.cache") people: ok"
