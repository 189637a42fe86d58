#!/usr/bin/env bash
# A throwaway LDAP server to try dirctl sync on: slapd with the MDB backend
# in FOLDER, listening on 127.0.0.1 only, ssodir's schema loaded, the
# indexes the sync needs, and the base dc=acme,dc=example the sample
# directory's persons go under.  Not for production: the manager's password
# is in FOLDER (FOLDER/password, private to you).
#   ldap-trial.sh start FOLDER [PORT]   makes FOLDER (PORT: 3890) and starts slapd
#   ldap-trial.sh stop FOLDER           stops it; rm -rf FOLDER then removes it all
set -eu
usage() {
    echo "usage: ldap-trial.sh start FOLDER [PORT] | stop FOLDER" >&2
    exit 2
}
[ $# -ge 2 ] || usage
action=$1 folder=$2 port=${3:-3890}
suffix="dc=acme,dc=example"
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
# Installed, the schema lies beside this script (share/ssodir/); in the
# source tree, under tools/dirctl/ldap/.
schema=$here/ssodir.schema
[ -f "$schema" ] || schema=$here/../tools/dirctl/ldap/ssodir.schema
# The server's configuration, shared with the tests' servers.
. "$here/ldap-trial-slapd.sh"
case $action in
stop)
    [ -f "$folder/slapd.pid" ] || { echo "ldap-trial.sh: no slapd runs from $folder" >&2; exit 1; }
    pid=$(cat "$folder/slapd.pid")
    kill "$pid"
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || { echo "slapd of $folder stopped"; exit 0; }
        sleep 0.1
    done
    echo "ldap-trial.sh: slapd (process $pid) did not stop" >&2
    exit 1
    ;;
start) ;;
*) usage ;;
esac
command -v slapd >/dev/null && command -v ldapsearch >/dev/null ||
    { echo "ldap-trial.sh: needs slapd and ldap-utils: apt-get install slapd ldap-utils" >&2; exit 1; }
[ -f "$schema" ] || { echo "ldap-trial.sh: no ssodir.schema beside $0" >&2; exit 1; }
[ ! -e "$folder" ] || { echo "ldap-trial.sh: $folder exists already: give a new folder" >&2; exit 1; }
mkdir -p "$folder/db"
folder=$(cd "$folder" && pwd)
umask 077
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" >"$folder/password"
{
    ldap_trial_slapd_conf "$folder" "$suffix" "$schema" "$password"
    # Lookups by SSO name, as a directory's clients make them.
    echo "index ssoName eq"
} >"$folder/slapd.conf"
printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: acme\no: Acme\n' "$suffix" |
    slapadd -q -f "$folder/slapd.conf"
url="ldap://127.0.0.1:$port/"
slapd -f "$folder/slapd.conf" -h "$url" 2>"$folder/slapd.log" ||
    { cat "$folder/slapd.log" >&2; exit 1; }
for _ in $(seq 50); do
    if ldapsearch -x -H "$url" -b "" -s base -LLL dn >/dev/null 2>&1; then
        echo "slapd listens on $url: base $suffix, bind cn=admin,$suffix, password in $folder/password"
        exit 0
    fi
    sleep 0.1
done
echo "ldap-trial.sh: slapd did not answer on $url (port taken?): $(cat "$folder/slapd.log")" >&2
exit 1
