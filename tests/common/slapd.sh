# slapd.sh - sourced by the tests that need a throwaway LDAP server: slapd
# with the MDB backend in a folder of the test's own, on a port of
# 127.0.0.1, with ssodir's schema loaded.
#   slapd_setup WORK SUFFIX SCHEMA   writes WORK/slapd.conf (data in WORK/db;
#                                    the manager cn=admin,SUFFIX logs in with
#                                    the password in $slapd_password)
#   slapd_base_entries SUFFIX        prints the entries the tests' data goes
#                                    under: SUFFIX (dc=acme,dc=example),
#                                    ou=People and ou=Groups, as LDIF
#   slapd_tls WORK                   gives it a self-signed certificate for
#                                    127.0.0.1 (WORK/tls/cert.pem, the one a
#                                    client is to trust)
#   slapd_start WORK                 starts it; sets slapd_url and slapd_pid,
#                                    and slapd_ldaps_url after slapd_tls
#   slapd_stop                       stops it (and waits for it)
# The server's configuration has one home, shared with the trial server of
# examples/ldap-trial.sh.
. "$(dirname "${BASH_SOURCE[0]}")/../../examples/ldap-trial-slapd.sh"
slapd_password=Secret-pw
slapd_pid=
slapd_url=
slapd_ldaps_url=

slapd_setup() {
    local work=$1 suffix=$2 schema=$3
    mkdir -p "$work/db"
    ldap_trial_slapd_conf "$work" "$suffix" "$schema" "$slapd_password" "sizelimit unlimited" \
        >"$work/slapd.conf"
}

slapd_base_entries() {
    local suffix=$1
    cat <<BASE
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
}

slapd_tls() {
    local work=$1
    mkdir -p "$work/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/tls/key.pem" \
        -out "$work/tls/cert.pem" 2>/dev/null || return 1
    printf 'TLSCertificateFile %s\nTLSCertificateKeyFile %s\n' \
        "$work/tls/cert.pem" "$work/tls/key.pem" >>"$work/slapd.conf"
}

slapd_start() {
    local work=$1 port try wait urls
    slapd_url=
    slapd_ldaps_url=
    for try in 1 2 3 4 5 6 7 8; do
        port=$((20000 + (RANDOM % 20000)))
        urls="ldap://127.0.0.1:$port/"
        [ ! -f "$work/tls/cert.pem" ] || urls="$urls ldaps://127.0.0.1:$((port + 1))/"
        slapd -f "$work/slapd.conf" -h "$urls" -d 0 2>"$work/slapd.log" &
        slapd_pid=$!
        for wait in $(seq 50); do
            if ldapsearch -x -H "ldap://127.0.0.1:$port/" -b "" -s base -LLL dn >/dev/null 2>&1; then
                slapd_url="ldap://127.0.0.1:$port/"
                [ ! -f "$work/tls/cert.pem" ] || slapd_ldaps_url="ldaps://127.0.0.1:$((port + 1))/"
                return 0
            fi
            kill -0 "$slapd_pid" 2>/dev/null || break
            sleep 0.1
        done
        slapd_stop
    done
    cat "$work/slapd.log" >&2
    return 1
}

slapd_stop() {
    if [ -n "$slapd_pid" ]; then
        kill "$slapd_pid" 2>/dev/null || true
        wait "$slapd_pid" 2>/dev/null || true
    fi
    slapd_pid=
}
