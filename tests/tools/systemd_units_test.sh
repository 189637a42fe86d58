#!/usr/bin/env bash
# The systemd units of dirctl sync (tools/dirctl/ldap/systemd/): each
# passes `systemd-analyze verify` without a word (an unknown key is only a
# warning there, so any output fails), and the command line each starts,
# with the example ldap-sync.env filled in, is one dirctl takes: against a
# port where no server listens it ends with exit 5 (the server cannot be
# reached), not 1 (a usage error); the --watch one tries again until
# SIGTERM stops it with exit 0. The user the services run as is the one
# their sysusers.d file creates.
#   systemd_units_test.sh SOURCE_DIR DIRCTL
set -eu
src=$1 dirctl=$2
units=$src/tools/dirctl/ldap/systemd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed (the systemd package): the units are not verified: skipped"
    exit 77
fi
for unit in "$units"/*.service "$units"/*.timer; do
    sed "s|/usr/bin/dirctl|$dirctl|" "$unit" >"$work/$(basename "$unit")"
done
systemd-analyze verify --man=no "$work"/*.service "$work"/*.timer >"$work/verify" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify")"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify: $(cat "$work/verify")"

# The user each service runs as is one the shipped sysusers.d file creates
# (the Debian package's postinst hands it to systemd-sysusers): a system
# user, without a login shell.
mkdir -p "$work/root/etc"
systemd-sysusers --root="$work/root" "$units/ssodir.sysusers" >"$work/sysusers" 2>&1 ||
    fail "systemd-sysusers ssodir.sysusers: $(cat "$work/sysusers")"
for unit in "$units"/*.service; do
    user=$(sed -n 's/^User=//p' "$unit")
    [ -n "$user" ] || fail "$(basename "$unit") names no User="
    entry=$(grep "^$user:" "$work/root/etc/passwd") ||
        fail "$(basename "$unit") runs as $user, whom ssodir.sysusers does not create: $(cat "$work/root/etc/passwd")"
    IFS=: read -r _ _ uid _ _ _ shell <<<"$entry"
    [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] ||
        fail "$user is no system user without a login shell: $entry"
done

# Each service's ExecStart, as systemd expands it: ${NAME} from the
# environment file (one word each), %d the folder of its credentials.
printf 'a password' >"$work/ldap-sync.pw"
chmod 600 "$work/ldap-sync.pw"
for unit in "$units"/*.service; do
    line=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -n "$line" ] || fail "$unit has no ExecStart"
    args=()
    for word in $line; do
        case $word in
        \$\{*\}) name=${word:2:-1}
            value=$(sed -n "s/^$name=//p" "$units/ldap-sync.env")
            [ -n "$value" ] || fail "$unit: \${$name} is not in ldap-sync.env"
            [ "$name" != LDAP_URI ] || value=ldap://127.0.0.1:9/
            args+=("$value") ;;
        /usr/bin/dirctl) args+=("$dirctl") ;;
        sync) args+=(sync --timeout 2) ;;
        *) args+=("${word//%d/$work}") ;;
        esac
    done
    code=0
    if [[ " $line " == *" --watch "* ]]; then
        # --watch tries again until stopped: SIGTERM ends it with exit 0.
        NNOTES_DATA=$work/data timeout --preserve-status -s TERM 4 "${args[@]}" >"$work/out" 2>&1 || code=$?
        [ "$code" = 0 ] && grep -q 'cannot be reached' "$work/out" && grep -q '^dirctl: trying again in ' "$work/out" ||
            fail "$(basename "$unit"): its command line: exit $code: $(cat "$work/out")"
    else
        NNOTES_DATA=$work/data timeout 60 "${args[@]}" >"$work/out" 2>&1 || code=$?
        [ "$code" = 5 ] && grep -q 'cannot be reached' "$work/out" ||
            fail "$(basename "$unit"): its command line: exit $code: $(cat "$work/out")"
    fi
done
echo "the systemd units of dirctl sync: ok"
