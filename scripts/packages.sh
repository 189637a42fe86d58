# Sourced by setup.sh and pg.sh: installs the Debian packages a script needs
# in one step.
#
#   ssodir_install "ABOUT" [APT_OPTION...] -- PACKAGE...
#
# does nothing when every PACKAGE is installed.  As root it installs the
# missing ones with apt-get (noninteractive), saying what it does and ABOUT
# how long it takes ("about a minute"); apt's own output is kept out of the
# way unless it fails, and then shown whole.  No system service of the
# packages it installs (slapd's LDAP server, say) is started, and none is
# left enabled: the tests start servers of their own.  Anyone else gets the
# one line to run as root, package lists updated first (a fresh machine has
# none), noninteractive (no debconf questions), and a status of 1.
# ssodir_install_extra, when set, is a command the line runs after apt-get
# (pg.sh's locale); ssodir_install_first, when set, one that runs before
# it, in the line and as root (test-win32.sh's i386 architecture).

# The PACKAGEs that dpkg does not have installed, each after a space.
ssodir_missing_packages() {
    local p missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    printf '%s' "$missing"
}

# Every package dpkg has installed, one a line.
ssodir_installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | sort
}

# Turns off the system services that the PACKAGEs, just installed, set up:
# each init script and systemd unit they ship is stopped (should anything
# have started it) and disabled.  Templates (name@.service) are left alone:
# they run only when something enables an instance.
ssodir_services_off() {
    local p file name
    for p in "$@"; do
        dpkg-query -L "$p" 2>/dev/null | while read -r file; do
            name=${file##*/}
            case $file in
            /etc/init.d/?*)
                service "$name" stop >/dev/null 2>&1 || true
                update-rc.d "$name" disable >/dev/null 2>&1 || true
                ;;
            */lib/systemd/system/*@.*) ;;
            /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
                /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
                /usr/lib/systemd/system/*.timer)
                # deb-systemd-invoke does nothing where systemd is not running.
                deb-systemd-invoke stop "$name" >/dev/null 2>&1 || true
                deb-systemd-helper disable "$name" >/dev/null 2>&1 || true
                ;;
            esac
        done
    done
    return 0
}

ssodir_install() {
    local about=$1 options=() missing log count before
    shift
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
        options+=("$1")
        shift
    done
    [ "$#" -gt 0 ] && shift
    missing=$(ssodir_missing_packages "$@")
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages:$missing" >&2
        echo "Run, as root (or with sudo), then this command again:" >&2
        echo "  ${ssodir_install_first:+$ssodir_install_first && }apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y${options[*]:+ ${options[*]}}$missing${ssodir_install_extra:+ && $ssodir_install_extra}" >&2
        return 1
    fi
    count=$(echo $missing | wc -w)
    [ "$count" -eq 1 ] && count="1 Debian package" || count="$count Debian packages"
    echo "Installing $count with apt-get ($about):$missing"
    log=$(mktemp)
    before=$(mktemp)
    ssodir_installed_packages >"$before"
    # policy-rc.d keeps the packages' scripts from starting any service
    # while they install; one that is there already is the machine's own,
    # and stays as it is.
    local policy=${SSODIR_POLICY_RC_D:-/usr/sbin/policy-rc.d} made_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# Made by ssodir while it installs packages: no service starts.\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made_policy=yes
    fi
    local status=0
    { { [ -z "${ssodir_install_first:-}" ] || eval "$ssodir_install_first"; } &&
        DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${options[@]}" $missing; } \
        >"$log" 2>&1 </dev/null || status=$?
    [ -z "$made_policy" ] || rm -f "$policy"
    # What this install brought, dependencies included, and nothing else.
    ssodir_services_off $(ssodir_installed_packages | comm -13 "$before" -)
    rm -f "$before"
    if [ "$status" -ne 0 ]; then
        echo "apt-get failed; what it said:" >&2
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
