#!/usr/bin/env bash
# dirctl sync judged against a model: for each seed, a seeded random
# sequence of batches of changes to a directory of persons, a sync after
# each batch, and after every sync the server's numbered entries must be
# exactly the entries export --ldif writes, and every SSO name on either
# side must find, by an LDAP search, the notes that hold it and no other.
# The changes: ShortNames that swap, that pass from one person to another,
# that change only in case; moves between uid= and cn= DNs (a cn= DN whose
# value is not the person's cn); cleared SSO names and items, two items
# removed at once; values with DN and filter specials, accents and CJK;
# deletes and new persons; runs killed at random points; two runs started
# together.  A batch's DN collisions are resolved before its sync (a
# collision is a refusal, judged elsewhere).
#   ldap_sync_model_test.sh DIRCTL SETSSO SCHEMA [--long] [--seed N] [--ops "K..."] [--389ds]
# (--ops: only the kinds of change numbered K, as in the case below, to
# see one fault alone; --389ds: against 389 Directory Server, SCHEMA its
# 99ssodir.ldif, skipped when 389-ds-base is not installed, but never in
# CI).
set -eu
export LC_ALL=C
dirctl=$1 setsso=$2 schema=$3
shift 3
seeds="1 2 3" batches=6 ops="" server_kind=slapd
while [ $# -gt 0 ]; do
    case $1 in
    --long) seeds=$(seq 1 40) batches=25 ;;
    --seed) seeds=$2; shift ;;
    --ops) ops=$2; shift ;;
    --389ds) server_kind=389ds ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
. "$(dirname "$0")/../common/slapd.sh"
. "$(dirname "$0")/../common/ds389.sh"
work=$(mktemp -d)
bgpids=
stop() {
    local p
    for p in $bgpids; do kill -9 "$p" 2>/dev/null || true; done
    slapd_stop
    ds389_stop
    rm -rf "$work"
}
trap stop EXIT
fail() {
    echo "FAILED (seed $seed, batch $batch): $*" >&2
    echo "the changes of the seed so far:" >&2
    tail -40 "$work/changes" >&2
    exit 1
}
export NNOTES_DATA=$work/data
unset LDAPBINDPW
suffix="dc=acme,dc=example"
server="Alpha/Acme"
admin="cn=admin,$suffix"
printf '%s' "$slapd_password" >"$work/password"
chmod 600 "$work/password"
if [ "$server_kind" = 389ds ]; then
    ds389_require
    ds389_setup "$work" "$suffix" "$schema" || { echo "389-DS did not start" >&2; exit 1; }
    # The values outside ASCII go into uid too: its 7-bit check goes, as
    # docs/ldap-sync.md says (from the restart of the first seed on).
    ds389_dsconf plugin set --enabled off "7-bit check" || { echo "389-DS: the 7-bit check stays" >&2; exit 1; }
    url=$ds389_url
else
    slapd_setup "$work" "$suffix" "$schema"
    slapd_start "$work" || { echo "slapd did not start" >&2; exit 1; }
    url=$slapd_url
fi
# (the superior classes 389-DS adds are left out of both sides)
superiors() { if [ "$server_kind" = 389ds ]; then ds389_superiors; else cat; fi; }

ldap() { ldapsearch -x -H "$url" -D "$admin" -y "$work/password" -LLL -o ldif-wrap=no "$@"; }
sync_fg() {
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$server" names.nsf
}
sync_bg() {
    "$dirctl" sync --ldap "$url" --base "$suffix" --bind "$admin" \
        --password-file "$work/password" "$server" names.nsf 2>/dev/null &
    bgpids="$bgpids $!"
}
dset() { "$dirctl" set "$server" names.nsf "$@" 2>/dev/null; echo "set $*" >>"$work/changes"; }
dunset() { "$dirctl" unset "$server" names.nsf "$@" 2>/dev/null || true; echo "unset $*" >>"$work/changes"; }
pick() { # a live note ID, at random
    local n=${#live[@]}
    echo "${live[$((RANDOM % n))]}"
}
short() { "$dirctl" get "$server" names.nsf "$1" ShortName 2>/dev/null || true; }
# Entries as "DN^A line" for every attribute line, sorted.
entries() {
    awk -v RS= '{ n = split($0, l, "\n"); for (i = 2; i <= n; i++) print l[1] "\001" l[i] }' | sort
}
odd_values=("a,b+c" "#hash" " lead" "trail " "Zoë" "王小明" "x=y;z" "back\\slash" 'quo"te' "(paren)*")

# Gives every person whose DN another person has too a ShortName of its own
# and no LdapDN, until the DNs are all different.
resolve_collisions() {
    local dup id
    for _ in 1 2 3 4 5; do
        "$dirctl" export --ldif --base "$suffix" "$server" names.nsf 2>/dev/null |
            awk -v RS= '{ dn = ""; id = "" ; n = split($0, l, "\n");
                for (i = 1; i <= n; i++) { if (l[i] ~ /^dn::? /) dn = tolower(l[i]);
                    if (l[i] ~ /^ssoNoteId: /) id = substr(l[i], 12) }
                if (seen[dn]++) print id }' >"$work/dups"
        [ -s "$work/dups" ] || return 0
        while read -r dup; do
            dunset "$dup" LdapDN
            dset "$dup" ShortName "r${dup}b$batch"
        done <"$work/dups"
    done
    fail "the collisions could not be resolved"
}

# The judgement after a sync.
judge() {
    "$dirctl" export --ldif --base "$suffix" "$server" names.nsf 2>/dev/null |
        ldif_unwrap | entries | superiors >"$work/want"
    ldap -b "$suffix" "(ssoNoteId=*)" '*' | entries | superiors >"$work/got"
    cmp -s "$work/want" "$work/got" ||
        fail "$1: the server differs from export --ldif: $(diff "$work/want" "$work/got" | tr '\001' ' ' | head -30)"
    # Every SSO name finds exactly the notes that hold it.
    local dn line name id filter found holders
    : >"$work/held"
    : >"$work/ids"
    while IFS=$'\001' read -r dn line; do
        case $line in
        "ssoNoteId: "*) id=${line#ssoNoteId: }; printf '%s\t%s\n' "$dn" "$id" >>"$work/ids" ;;
        "ssoName:: "*) printf '%s\t%s\n' "$dn" "$(printf '%s' "${line#ssoName:: }" | base64 -d)" >>"$work/held" ;;
        "ssoName: "*) printf '%s\t%s\n' "$dn" "${line#ssoName: }" >>"$work/held" ;;
        esac
    done <"$work/want"
    cut -f2- "$work/held" | sort -u >"$work/names"
    while IFS= read -r name; do
        filter=$(printf '%s' "$name" | sed 's/\\/\\5c/g; s/\*/\\2a/g; s/(/\\28/g; s/)/\\29/g')
        found=$(ldap -b "$suffix" "(ssoName=$filter)" ssoNoteId | sed -n 's/^ssoNoteId: //p' | sort | tr '\n' ' ')
        holders=$(WANT="$name" awk -F'\t' 'NR == FNR { if (tolower($2) == tolower(ENVIRON["WANT"])) dns[$1] = 1; next }
            ($1 in dns) { print $2 }' "$work/held" "$work/ids" | sort -u | tr '\n' ' ')
        [ "$found" = "$holders" ] || fail "$1: (ssoName=$name) finds notes [$found], held by [$holders]"
    done <"$work/names"
    rm -f "$work/ids"
}
# export writes lines unfolded but for long ones: unfold them.
ldif_unwrap() {
    awk '/^ / { line = line substr($0, 2); next } { if (NR > 1) print line; line = $0 } END { print line }'
}

for seed in $seeds; do
    batch=0
    RANDOM=$seed
    : >"$work/changes"
    if [ "$server_kind" = 389ds ]; then
        ds389_stop
        rm -rf "$work/data"
        mkdir -p "$work/data"
        ds389_base_entries "$suffix" >"$work/base.ldif"
        ds389_load "$work/base.ldif" || fail "ldif2db of the base entries"
        ds389_start || fail "389-DS did not start again"
    else
        slapd_stop
        rm -rf "$work/db" "$work/data"
        mkdir -p "$work/db" "$work/data"
        slapd_base_entries "$suffix" | slapadd -q -f "$work/slapd.conf" || fail "slapadd of the base entries"
        slapd -f "$work/slapd.conf" -h "$url" -d 0 2>>"$work/slapd.log" &
        slapd_pid=$!
        for _ in $(seq 50); do
            ldapsearch -x -H "$url" -b "" -s base -LLL dn >/dev/null 2>&1 && break
            sleep 0.1
        done
    fi
    "$dirctl" create "$server" names.nsf 2>/dev/null
    {
        echo "Form,FirstName,MiddleInitial,LastName,ShortName,SSOName,telephoneNumber,description"
        for i in $(seq 1 30); do
            echo "Person,P$i,M,Lee$i,p$i,CN=P$i Lee/O=Acme,+1 555 $i,Person $i"
        done
    } >"$work/people.csv"
    "$dirctl" import "$server" names.nsf "$work/people.csv" >/dev/null 2>&1
    live=($(seq 1 30))
    next=31
    sync_fg 2>"$work/err" || fail "the first sync: $(cat "$work/err")"
    judge "the first sync"
    for batch in $(seq 1 "$batches"); do
        echo "-- batch $batch" >>"$work/changes"
        for _ in $(seq $((1 + RANDOM % 6))); do
            a=$(pick) b=$(pick)
            kind=$((RANDOM % 12))
            if [ -n "$ops" ]; then
                set -- $ops
                shift $((kind % $#))
                kind=$1
            fi
            case $kind in
            0) # swap two ShortNames
                sa=$(short "$a") sb=$(short "$b")
                if [ "$a" != "$b" ] && [ -n "$sa" ] && [ -n "$sb" ]; then
                    dset "$a" ShortName "$sb"
                    dset "$b" ShortName "$sa"
                fi ;;
            1) # a's ShortName passes to b, a gets a new one
                sa=$(short "$a")
                if [ "$a" != "$b" ] && [ -n "$sa" ]; then
                    dset "$a" ShortName "n${a}b$batch"
                    dset "$b" ShortName "$sa"
                fi ;;
            2) # only the case changes
                sa=$(short "$a")
                [ -z "$sa" ] || dset "$a" ShortName "$(printf '%s' "$sa" | tr 'a-zA-Z' 'A-Za-z')" ;;
            3) # a move to a cn= DN whose value is not the person's cn, or back
                if "$dirctl" get "$server" names.nsf "$a" LdapDN >/dev/null 2>&1; then
                    dunset "$a" LdapDN
                else
                    dset "$a" LdapDN "cn=Moved $a,ou=People,$suffix"
                fi ;;
            4) # an SSO name set, or cleared
                if [ $((RANDOM % 3)) = 0 ]; then
                    "$setsso" "$server" "$a" "" >/dev/null 2>&1
                    echo "setsso $a ''" >>"$work/changes"
                else
                    v="CN=${odd_values[$((RANDOM % ${#odd_values[@]}))]} $a/O=Acme"
                    "$setsso" "$server" "$a" "$v" >/dev/null 2>&1
                    echo "setsso $a $v" >>"$work/changes"
                fi ;;
            5) # two items removed in one change
                dunset "$a" telephoneNumber
                dunset "$a" description ;;
            6) # items cleared (empty text)
                dset "$a" MiddleInitial ""
                dset "$a" description "" ;;
            7) # items back
                dset "$a" telephoneNumber "+1 555 0$RANDOM"
                dset "$a" description "Back $RANDOM"
                dset "$a" MiddleInitial "Q" ;;
            8) # an odd ShortName
                dset "$a" ShortName "${odd_values[$((RANDOM % ${#odd_values[@]}))]}$a" ;;
            9) # a delete
                if [ ${#live[@]} -gt 10 ]; then
                    "$dirctl" delete "$server" names.nsf "$a" 2>/dev/null
                    echo "delete $a" >>"$work/changes"
                    live=($(printf '%s\n' "${live[@]}" | grep -vx "$a"))
                fi ;;
            10) # a new person, maybe with the ShortName of another
                sa=$(short "$a")
                [ $((RANDOM % 2)) = 0 ] || sa="new$next"
                printf 'Form,FirstName,LastName,ShortName,SSOName\nPerson,N%d,New,%s,CN=N%d/O=Acme\n' \
                    "$next" "$sa" "$next" | "$dirctl" import "$server" names.nsf - >/dev/null 2>&1
                echo "new $next ($sa)" >>"$work/changes"
                live+=("$next")
                next=$((next + 1)) ;;
            11) # the first name changes (cn follows, the DN may be cn=)
                dset "$a" FirstName "F$RANDOM" ;;
            esac
        done
        resolve_collisions
        case $((RANDOM % 4)) in
        0) # a run killed at a random point
            sync_bg
            sleep "0.0$((RANDOM % 10))"
            kill -9 $bgpids 2>/dev/null || true
            wait $bgpids 2>/dev/null || true
            bgpids=
            echo "(a run killed)" >>"$work/changes" ;;
        1) # two runs at once, new persons renamed between their starts
            first=$next
            echo "Form,FirstName,LastName,ShortName" >"$work/new.csv"
            for n in $(seq 20); do
                echo "Person,O$next,Overlap,o$next" >>"$work/new.csv"
                live+=("$next")
                next=$((next + 1))
            done
            "$dirctl" import "$server" names.nsf "$work/new.csv" >/dev/null 2>&1
            echo "new $first to $((next - 1)) (o...)" >>"$work/changes"
            sync_bg
            for n in $(seq "$first" 3 $((next - 1))); do
                dset "$n" ShortName "o${n}r"
            done
            sync_bg
            wait $bgpids 2>/dev/null || true
            bgpids=
            echo "(two runs at once)" >>"$work/changes" ;;
        esac
        sync_fg 2>"$work/err" || fail "the sync after the batch: exit $?: $(cat "$work/err")"
        judge "the sync after the batch"
    done
    echo "seed $seed: $batches batches, judged"
done
echo "ldap sync model: ok"
