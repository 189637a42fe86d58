#!/usr/bin/env bash
# Times dirctl sync into a throwaway slapd (MDB, on 127.0.0.1, ssodir's
# schema loaded) beside ldapadd -f of the same entries from export --ldif,
# into a server made the same way:
#   - the first sync of PERSONS persons, and ldapadd of the export, in
#     PAIRS pairs (ldapadd, then sync, each into a fresh server), the ratio
#     of each pair printed: on a shared machine a pair holds when the
#     machine's speed drifts between pairs;
#   - one incremental run after one setsso, end to end (the median of RUNS);
#   - the largest resident size of the first sync (GNU time), and the
#     processor time of the server for each load (the same work should
#     cost it the same, whatever the disk's speed at the moment);
#   - with SIZE_LIMIT=1, a full run (nothing to change: the paged listing,
#     the comparison, the lock and the state) by an account under a size
#     limit of 500 beside one by an account without a limit, PAIRS pairs.
# Each load must bring every entry: both stop with a message when the
# server holds fewer entries than the export, or refused any.
#
#   bench/ldap_sync_bench.sh [BUILD_DIR [PERSONS [RUNS [PAIRS]]]]
#
# NO_LDAPADD=1 leaves ldapadd out (at a million persons each of the two
# first loads takes many minutes: the server syncs every add to disk).
set -eu
shopt -s inherit_errexit
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
persons=${2:-100000}
runs=${3:-11}
pairs=${4:-1}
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
base="ou=People,$suffix"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"
fail() {
    echo "ldap_sync_bench: $*" >&2
    exit 1
}

"$dirctl" create Bench names.nsf >/dev/null 2>&1
"$build/bench/gen_persons" "$persons" | "$dirctl" import Bench names.nsf - >/dev/null 2>&1
"$dirctl" export --ldif --base "$base" Bench names.nsf "$work/export.ldif" 2>/dev/null
# The entries both loads must bring (the generated groups and servers are
# no persons: export and sync leave them out alike).
expected=$(grep -c '^dn: ' "$work/export.ldif")

# A fresh server with the base entries, in $work/$1 (what was there before
# removed, so the disk holds one server at a time).
server() {
    rm -rf "${work:?}/$1"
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
# The persons on the server: the entries under the base that carry a note
# ID (the sync's state and lock entries carry none).
persons_on_server() {
    ldapsearch -x -H "$slapd_url" -D "$admin" -y "$work/password" -b "$base" -s sub -LLL \
        '(ssoNoteId=*)' 1.1 | grep -c '^dn: ' || true
}
server_cpu() { # the processor seconds slapd has used so far (user and system)
    awk -v tck="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / tck }' "/proc/$slapd_pid/stat"
}
arrived() { # WHAT: fails unless the server holds every entry of the export
    local found
    found=$(persons_on_server)
    [ "$found" = "$expected" ] || fail "$1: the server holds $found persons of $expected"
}

# ldapadd stops at the first entry the server refuses: every entry goes in.
load() {
    ldapadd -x -H "$slapd_url" -D "$admin" -y "$work/password" -f "$work/export.ldif" \
        >/dev/null 2>"$work/ldapadd.err" || fail "ldapadd: $(tail -3 "$work/ldapadd.err")"
}
first() {
    /usr/bin/time -f %M -o "$work/rss" "$dirctl" sync --ldap "$slapd_url" --base "$base" \
        --bind "$admin" --password-file "$work/password" Bench names.nsf 2>"$work/first.err" ||
        fail "the first sync: exit $?: $(tail -3 "$work/first.err")"
    grep -q ": $expected added, 0 modified, 0 deleted, 0 renamed, 0 refused" "$work/first.err" ||
        fail "the first sync: $(cat "$work/first.err")"
}
t_ldapadd=() t_sync=() c_ldapadd=() c_sync=()
for pair in $(seq "$pairs"); do
    if [ -z "${NO_LDAPADD:-}" ]; then
        slapd_stop
        server ldapadd
        t_ldapadd+=("$(seconds load)")
        c_ldapadd+=("$(server_cpu)")
        arrived "ldapadd"
        slapd_stop
        rm -rf "$work/ldapadd"
    fi
    slapd_stop
    server sync
    t_sync+=("$(seconds first)")
    c_sync+=("$(server_cpu)")
    arrived "the first sync"
    rss=$(tail -1 "$work/rss")
done
url=$slapd_url
sync() {
    "$dirctl" sync --ldap "$url" --base "$base" --bind "$admin" \
        --password-file "$work/password" Bench names.nsf
}

# One setsso, then one incremental run, end to end.
times=()
for run in $(seq "$runs"); do
    id=$(((RANDOM * 32768 + RANDOM) % persons + 1))
    "$build/setsso/setsso" Bench "$id" "CN=Bench $run/O=Acme" >/dev/null
    start=$(date +%s%N)
    sync 2>"$work/run.err" || fail "an incremental run: $(cat "$work/run.err")"
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

echo "persons: $persons ($(grep '^synced' "$work/first.err" | sed 's/.*: //'); $expected entries on the server)"
for pair in $(seq "$pairs"); do
    s=${t_sync[pair - 1]}
    if [ -z "${NO_LDAPADD:-}" ]; then
        a=${t_ldapadd[pair - 1]}
        echo "pair $pair: ldapadd -f export.ldif $a s, dirctl sync first run $s s ($(echo "scale=2; $s / $a" | bc)x);" \
            "slapd's processor time ${c_ldapadd[pair - 1]} s and ${c_sync[pair - 1]} s"
    else
        echo "pair $pair: dirctl sync first run $s s; slapd's processor time ${c_sync[pair - 1]} s"
    fi
done
echo "max RSS of the first sync: $((rss / 1024)) MiB"
echo "incremental after a setsso: $(echo "scale=1; $(median "${times[@]}") / 1000" | bc) ms (median of $runs)"

[ -n "${SIZE_LIMIT:-}" ] || exit 0
# Two sync accounts, one under Debian's default size limit of 500 (paged
# listings unbounded, as docs/ldap-sync.md asks), one without a limit.
for account in limited unlimited; do
    printf 'dn: cn=%s,%s\nobjectClass: applicationProcess\nobjectClass: simpleSecurityObject\ncn: %s\nuserPassword: %s\n\n' \
        "$account" "$suffix" "$account" "$slapd_password"
done | ldapadd -x -H "$url" -D "$admin" -y "$work/password" >/dev/null
slapd_stop
printf '%s\n' "limits dn.exact=\"cn=limited,$suffix\" size=500 size.prtotal=unlimited" \
    "limits dn.exact=\"cn=unlimited,$suffix\" size=unlimited" \
    "access to * by dn.exact=\"cn=limited,$suffix\" write by dn.exact=\"cn=unlimited,$suffix\" write by * read" \
    >>"$work/sync/slapd.conf"
slapd_start "$work/sync"
url=$slapd_url
full() { # ACCOUNT: one full run of that account, which must change nothing
    "$dirctl" sync --ldap "$url" --base "$base" --bind "cn=$1,$suffix" --full \
        --password-file "$work/password" Bench names.nsf 2>"$work/full.err" ||
        fail "a full run of cn=$1: exit $?: $(cat "$work/full.err")"
    grep -q ': 0 added, 0 modified, 0 deleted, 0 renamed, 0 refused' "$work/full.err" ||
        fail "a full run of cn=$1: $(cat "$work/full.err")"
}
full unlimited
for pair in $(seq "$pairs"); do
    u=$(seconds full unlimited)
    l=$(seconds full limited)
    echo "full run, pair $pair: no size limit $u s, size limit 500 (paged) $l s ($(echo "scale=2; $l / $u" | bc)x)"
done
