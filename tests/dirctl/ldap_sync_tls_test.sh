#!/usr/bin/env bash
# dirctl sync over TLS, against a throwaway slapd with a self-signed
# certificate: StartTLS (--starttls) and ldaps:// reach the server when the
# client trusts the certificate (LDAPTLS_CACERT, as for every libldap
# client), and are refused before the bind, so before any password is sent,
# when it does not.  The server is slapd, or 389 Directory Server (389ds:
# SCHEMA is then 99ssodir.ldif, the certificate signed by a CA of the
# test's; skipped when 389-ds-base is not installed, but never in CI).
#   ldap_sync_tls_test.sh DIRCTL SAMPLE SCHEMA [slapd|389ds]
set -eu
dirctl=$1 sample=$2 schema=$3 kind=${4:-slapd}
. "$(dirname "$0")/../common/slapd.sh"
. "$(dirname "$0")/../common/ds389.sh"
work=$(mktemp -d)
trap 'slapd_stop; ds389_stop; rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
command -v openssl >/dev/null || { echo "no openssl to make a certificate: skipped"; exit 77; }
export NNOTES_DATA=$work/data HOME=$work
unset LDAPBINDPW LDAPTLS_CACERT LDAPTLS_REQCERT LDAPCONF LDAPRC
suffix="dc=acme,dc=example"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"
if [ "$kind" = 389ds ]; then
    ds389_require
    ds389_setup "$work" "$suffix" "$schema" || fail "389-DS did not start"
    # The sample has a uid outside ASCII (zoë): the 7-bit check goes, as
    # docs/ldap-sync.md says (from the restart ds389_tls makes on).
    ds389_dsconf plugin set --enabled off "7-bit check" || fail "389-DS: the 7-bit check stays"
    ds389_tls || fail "389-DS with a certificate did not start"
    ds389_base_entries "$suffix" | ldapadd -x -H "$ds389_url" -D "$admin" -y "$work/password" >/dev/null ||
        fail "ldapadd of the base entries"
    url=$ds389_url ldaps_url=$ds389_ldaps_url
else
    slapd_base_entries "$suffix" >"$work/base.ldif"
    slapd_setup "$work" "$suffix" "$schema"
    slapd_tls "$work" || fail "openssl could not make a certificate"
    slapadd -q -f "$work/slapd.conf" -l "$work/base.ldif" || fail "slapadd of the base entries"
    slapd_start "$work" || fail "slapd did not start"
    url=$slapd_url ldaps_url=$slapd_ldaps_url
fi
"$dirctl" create "Alpha/Acme" names.nsf 2>/dev/null
"$dirctl" import --ldif "Alpha/Acme" names.nsf "$sample" 2>/dev/null

# sync URL [OPTION...]: one full run; its exit code in $code, its messages
# in $work/err.
sync() {
    local url=$1
    shift
    code=0
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" --full "$@" "Alpha/Acme" names.nsf 2>"$work/err" || code=$?
}
entries() {
    ldapsearch -x -H "$url" -D "$admin" -y "$work/password" -b "$suffix" -LLL \
        "(ssoNoteId=*)" dn | grep -c '^dn:' || true
}

# Not trusted: both ways are refused, exit 5, and nothing reaches the server.
sync "$url" --starttls
[ "$code" = 5 ] || fail "StartTLS to an untrusted certificate: exit $code: $(cat "$work/err")"
grep -q 'StartTLS with .* failed' "$work/err" || fail "StartTLS refusal: $(cat "$work/err")"
sync "$ldaps_url"
[ "$code" = 5 ] || fail "ldaps to an untrusted certificate: exit $code: $(cat "$work/err")"
[ "$(entries)" = 0 ] || fail "an untrusted server got entries"

# Settings of the working folder never weaken the checks: an ldaprc and a
# .ldaprc there that turn them off and trust the server's certificate, or
# LDAPTLS_REQCERT=never, are not taken.
mkdir "$work/folder"
printf 'TLS_REQCERT never\nTLS_CACERT %s\n' "$work/tls/cert.pem" >"$work/folder/ldaprc"
cp "$work/folder/ldaprc" "$work/folder/.ldaprc"
cd "$work/folder"
sync "$ldaps_url"
[ "$code" = 5 ] || fail "./ldaprc with TLS_REQCERT never: exit $code: $(cat "$work/err")"
sync "$url" --starttls
[ "$code" = 5 ] || fail "./ldaprc with TLS_REQCERT never, StartTLS: exit $code: $(cat "$work/err")"
cd "$work"
LDAPTLS_REQCERT=never sync "$ldaps_url"
[ "$code" = 5 ] || fail "LDAPTLS_REQCERT=never: exit $code: $(cat "$work/err")"
[ "$(entries)" = 0 ] || fail "an untrusted server got entries"

# Trusted: StartTLS, then ldaps, each a whole run.
export LDAPTLS_CACERT=$work/tls/cert.pem
sync "$url" --starttls
[ "$code" = 0 ] || fail "StartTLS: exit $code: $(cat "$work/err")"
[ "$(entries)" = 4 ] || fail "StartTLS: the server has $(entries) entries, not 4"
sync "$ldaps_url"
[ "$code" = 0 ] || fail "ldaps: exit $code: $(cat "$work/err")"
grep -q '0 added, 0 modified, 0 deleted, 0 renamed, 0 refused$' "$work/err" ||
    fail "ldaps, nothing changed: $(cat "$work/err")"
# --insecure-tls turns the checks off, and says so.
unset LDAPTLS_CACERT
sync "$ldaps_url" --insecure-tls
[ "$code" = 0 ] || fail "--insecure-tls: exit $code: $(cat "$work/err")"
grep -q 'warning: --insecure-tls: the server.s certificate is not checked' "$work/err" ||
    fail "--insecure-tls without a warning: $(cat "$work/err")"
echo "dirctl sync over TLS: passed"
