# Sourced by setup.sh and pg.sh: installs the Debian packages a script needs
# in one step.
#
#   ssodir_install "ABOUT" [APT_OPTION...] -- PACKAGE...
#
# does nothing when every PACKAGE is installed.  As root it installs the
# missing ones with apt-get (noninteractive), saying what it does and ABOUT
# how long it takes ("about a minute"); apt's own output is kept out of the
# way unless it fails, and then shown whole.  Anyone else gets the one line
# to run as root, package lists updated first (a fresh machine has none),
# and a status of 1.  ssodir_install_extra, when set, is a command the line
# runs after apt-get (pg.sh's locale); ssodir_install_first, when set, one
# that runs before it, in the line and as root (test-win32.sh's i386
# architecture).

# The PACKAGEs that dpkg does not have installed, each after a space.
ssodir_missing_packages() {
    local p missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    printf '%s' "$missing"
}

ssodir_install() {
    local about=$1 options=() missing log count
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
        echo "  ${ssodir_install_first:+$ssodir_install_first && }apt-get update && apt-get install -y${options[*]:+ ${options[*]}}$missing${ssodir_install_extra:+ && $ssodir_install_extra}" >&2
        return 1
    fi
    count=$(echo $missing | wc -w)
    [ "$count" -eq 1 ] && count="1 Debian package" || count="$count Debian packages"
    echo "Installing $count with apt-get ($about):$missing"
    log=$(mktemp)
    if ! { { [ -z "${ssodir_install_first:-}" ] || eval "$ssodir_install_first"; } &&
        DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${options[@]}" $missing; } \
        >"$log" 2>&1 </dev/null; then
        echo "apt-get failed; what it said:" >&2
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
