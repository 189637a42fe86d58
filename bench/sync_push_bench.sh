#!/usr/bin/env bash
# Times how soon a setsso is visible in LDAP while dirctl sync --watch 60
# waits: a throwaway slapd (MDB, on 127.0.0.1, ssodir's schema loaded), a
# directory of PERSONS generated persons on BACKEND (sqlite, the default:
# woken by inotify; postgres: a throwaway server of scripts/pg.sh, fsync
# on, woken by the server's notice of the commit), one sync --watch 60 in
# the background; then, RUNS times, a setsso and ldapsearch every 10 ms
# until the new ssoName is there.  Prints each time, the median and the
# largest, in ms from the start of setsso.
#
#   bench/sync_push_bench.sh [BUILD_DIR [PERSONS [RUNS [BACKEND]]]]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
persons=${2:-10000}
runs=${3:-11}
backend=${4:-sqlite}
case $backend in
sqlite | postgres) ;;
*)
    echo "sync_push_bench.sh: BACKEND is sqlite or postgres, not $backend" >&2
    exit 1
    ;;
esac
PATH=/usr/sbin:$PATH
. "$top/scripts/packages.sh"
ssodir_install "usually under a minute" -- slapd ldap-utils bc || exit 1
. "$top/tests/common/slapd.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/ssodir-push-bench-XXXXXX")
bg=
trap '[ -z "$bg" ] || kill "$bg" 2>/dev/null; slapd_stop; [ "$backend" = sqlite ] || bash "$top/scripts/pg.sh" stop "$work/pg"; rm -rf "$work"' EXIT
if [ "$backend" = postgres ]; then
    chmod 755 "$work"
    NNOTES_DATA=$(SSODIR_PG_FSYNC=on bash "$top/scripts/pg.sh" start "$work/pg")
    export NNOTES_DATA
else
    export NNOTES_DATA=$work/data
    mkdir -m 700 "$NNOTES_DATA"
fi
dirctl=$build/tools/dirctl
suffix="dc=acme,dc=example"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"

"$dirctl" create Bench names.nsf >/dev/null 2>&1
"$build/bench/gen_persons" "$persons" | "$dirctl" import Bench names.nsf - >/dev/null 2>&1
slapd_setup "$work" "$suffix" "$top/tools/dirctl/ldap/ssodir.schema"
slapd_base_entries "$suffix" >"$work/base.ldif"
slapadd -q -f "$work/slapd.conf" -l "$work/base.ldif"
slapd_start "$work"

: >"$work/watch.err" # there before the sync's first line, for the wait below
"$dirctl" sync --ldap "$slapd_url" --base "ou=People,$suffix" --bind "$admin" \
    --password-file "$work/password" --watch 60 Bench names.nsf 2>"$work/watch.err" &
bg=$!
until grep -q '^synced ' "$work/watch.err"; do sleep 0.1; done
sleep 1
# Persons the server holds (the generated directory also has groups, and
# persons the server refuses): the setsso goes to one of them.
ldapsearch -x -H "$slapd_url" -b "$suffix" -LLL -o ldif-wrap=no "(objectClass=ssoPerson)" ssoNoteId |
    sed -n 's/^ssoNoteId: //p' >"$work/ids"
held=$(wc -l <"$work/ids")

times=()
for run in $(seq "$runs"); do
    id=$(sed -n "$(((RANDOM * 32768 + RANDOM) % held + 1))p" "$work/ids")
    name="CN=Pushed $run $$/O=Acme"
    start=$(date +%s%N)
    "$build/setsso/setsso" Bench "$id" "$name" >/dev/null
    until ldapsearch -x -H "$slapd_url" -b "$suffix" -LLL "(ssoName=$name)" dn 2>/dev/null |
        grep -q '^dn'; do
        [ $(($(date +%s%N) - start)) -lt 70000000000 ] || { echo "run $run: not visible after 70 s; the sync said:" >&2; cat "$work/watch.err" >&2; exit 1; }
        sleep 0.01
    done
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
    sleep 0.5
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "persons: $persons on $backend, sync --watch 60, $runs setsso"
echo "visible in LDAP after (ms): ${times[*]}"
echo "runs of the sync: $(grep -c "^synced " "$work/watch.err") (the first, and the ones the changes woke)"
echo "median $(echo "$sorted" | sed -n "$(((runs + 1) / 2))p") ms, largest $(echo "$sorted" | tail -1) ms"
