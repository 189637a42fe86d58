#!/usr/bin/env bash
# Times dirctl sync into a throwaway slapd (MDB, on 127.0.0.1, ssodir's
# schema loaded) beside ldapadd -f of the same entries from export --ldif,
# into a server made the same way:
#   - the first sync of PERSONS persons, and ldapadd of the export;
#   - one incremental run after one setsso, end to end (the median of RUNS);
#   - the largest resident size of the first sync (GNU time).
#
#   bench/ldap_sync_bench.sh [BUILD_DIR [PERSONS [RUNS]]]
#
# NO_LDAPADD=1 leaves ldapadd out (at a million persons each of the two
# first loads takes many minutes: the server syncs every add to disk).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
persons=${2:-100000}
runs=${3:-11}
PATH=/usr/sbin:$PATH
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- slapd ldap-utils time bc || exit 1
. "$top/tests/common/slapd.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-sync-bench-XXXXXX")
trap 'slapd_stop; rm -rf "$work"' EXIT
export NNOTES_DATA=$work/data
mkdir -m 700 "$NNOTES_DATA"
dirctl=$build/tools/dirctl
suffix="dc=acme,dc=example"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"

"$dirctl" create Bench names.nsf >/dev/null 2>&1
"$build/bench/gen_persons" "$persons" | "$dirctl" import Bench names.nsf - >/dev/null 2>&1
"$dirctl" export --ldif --base "ou=People,$suffix" Bench names.nsf "$work/export.ldif" 2>/dev/null

# A fresh server with the base entries, in $work/$1.
server() {
    mkdir -p "$work/$1"
    slapd_setup "$work/$1" "$suffix" "$top/tools/dirctl/ldap/ssodir.schema"
    slapd_base_entries "$suffix" >"$work/$1/base.ldif"
    slapadd -q -f "$work/$1/slapd.conf" -l "$work/$1/base.ldif"
    slapd_start "$work/$1"
}
seconds() { # runs "$@", prints its wall time in seconds
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    echo "scale=3; ($end - $start) / 1000000000" | bc
}

t_ldapadd=
# (The generated directory has persons without a last name, which the
# server refuses to both: ldapadd -c goes on past them, as sync does.)
load() {
    ldapadd -x -c -H "$slapd_url" -D "$admin" -y "$work/password" -f "$work/export.ldif" \
        >/dev/null 2>&1 || true
}
if [ -z "${NO_LDAPADD:-}" ]; then
    server ldapadd
    t_ldapadd=$(seconds load)
    slapd_stop
fi

server sync
url=$slapd_url
sync() {
    "$dirctl" sync --ldap "$url" --base "ou=People,$suffix" --bind "$admin" \
        --password-file "$work/password" Bench names.nsf || [ $? = 4 ]
}
first() {
    /usr/bin/time -f %M -o "$work/rss" "$dirctl" sync --ldap "$url" --base "ou=People,$suffix" \
        --bind "$admin" --password-file "$work/password" Bench names.nsf 2>"$work/first.err" ||
        [ $? = 4 ]
}
t_sync=$(seconds first)
rss=$(tail -1 "$work/rss")

# One setsso, then one incremental run, end to end.
times=()
for run in $(seq "$runs"); do
    id=$(((RANDOM * 32768 + RANDOM) % persons + 1))
    "$build/setsso/setsso" Bench "$id" "CN=Bench $run/O=Acme" >/dev/null
    start=$(date +%s%N)
    sync 2>/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "persons: $persons ($(grep '^synced' "$work/first.err" | sed 's/.*: //'))"
if [ -n "$t_ldapadd" ]; then
    echo "ldapadd -f export.ldif:     $t_ldapadd s"
    echo "dirctl sync, first run:     $t_sync s ($(echo "scale=2; $t_sync / $t_ldapadd" | bc)x), max RSS $((rss / 1024)) MiB"
else
    echo "dirctl sync, first run:     $t_sync s, max RSS $((rss / 1024)) MiB"
fi
echo "incremental after a setsso: $(echo "scale=1; $median / 1000" | bc) ms (median of $runs)"
