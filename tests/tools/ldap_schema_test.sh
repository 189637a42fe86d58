#!/usr/bin/env bash
# The three forms of ssodir's LDAP schema: ssodir.ldif loads into a
# cn=config configuration (slapadd -n0 checks every definition), and it and
# 99ssodir.ldif (389 Directory Server's cn=schema form, loaded by the
# ldap_sync_sample_389ds test) define just what ssodir.schema does,
# definition for definition.
#   ldap_schema_test.sh SCHEMA LDIF DS389_LDIF
set -eu
schema=$1 ldif=$2 ds389=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
mkdir "$work/slapd.d"
{
    printf 'dn: cn=config\nobjectClass: olcGlobal\ncn: config\n\n'
    printf 'dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n'
    for f in core cosine inetorgperson; do
        cat "/etc/ldap/schema/$f.ldif"
        echo
    done
    cat "$ldif"
} >"$work/config.ldif"
slapadd -n0 -F "$work/slapd.d" -l "$work/config.ldif" 2>"$work/err" ||
    fail "slapadd of ssodir.ldif into cn=config: $(cat "$work/err")"
ls "$work/slapd.d/cn=config/cn=schema/" | grep -q 'ssodir\.ldif$' || fail "no ssodir schema in cn=config"

# One definition a line, its words single-spaced.
from_schema() {
    grep -v '^#' "$schema" | tr '\t\n' '  ' | sed 's/attributetype /\n/g; s/objectclass /\n/g' |
        sed -n 's/^ *\((.*)\) *$/\1/p' | tr -s ' '
}
from_ldif() { # FILE
    grep -v '^#' "$1" | awk '/^ / { line = line substr($0, 2); next } { print line; line = $0 } END { print line }' |
        sed -n 's/^\(olcAttributeTypes\|olcObjectClasses\|attributeTypes\|objectClasses\): //p' | tr -s ' '
}
[ "$(from_schema | wc -l)" -gt 5 ] || fail "no definitions read from $schema"
[ "$(from_schema)" = "$(from_ldif "$ldif")" ] ||
    fail "ssodir.schema and ssodir.ldif differ: $(diff <(from_schema) <(from_ldif "$ldif"))"
[ "$(from_schema)" = "$(from_ldif "$ds389")" ] ||
    fail "ssodir.schema and 99ssodir.ldif differ: $(diff <(from_schema) <(from_ldif "$ds389"))"
[ "$(grep -v '^#' "$ds389" | sed -n '1p')" = "dn: cn=schema" ] || fail "99ssodir.ldif is not an entry of cn=schema"
echo "ldap schema: $(from_ldif "$ldif" | wc -l) definitions: ok"
