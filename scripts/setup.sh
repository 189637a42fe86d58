# Sourced by demo.sh, test.sh and the other scripts that build: makes sure
# the Debian packages are there (installing them when run as root), then
# configures and builds into the folder given as $1 with the CMake options
# that follow.  The packages are those of the build and of every test
# (mandoc checks the man pages, clang-format-14 the layout of the sources;
# slapd and ldap-utils run the LDAP round trip and dirctl sync, 389-ds-base
# runs dirctl sync against 389 Directory Server, openssl makes the
# certificate of its TLS test), so that whichever script comes
# first asks for the one root step that both Quick-start commands need.
. "$top/scripts/packages.sh"
packages="cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 libpq-dev libgtest-dev libbenchmark-dev strace libldap-dev dpkg-dev file mandoc slapd ldap-utils 389-ds-base openssl clang-format-14"
ssodir_install "usually about a minute" -- $packages || exit 1

# A build folder that an earlier run as root left behind cannot be written
# by anyone else; say so, and how to get out of it, before CMake fails on it.
ssodir_check_folder() {
    dir=$1
    [ -e "$dir" ] || return 0
    blocked=$(find "$dir" -maxdepth 3 ! -writable -print -quit 2>/dev/null || echo "$dir")
    [ -n "$blocked" ] || return 0
    owner=$(stat -c %U "$blocked" 2>/dev/null || echo "another user")
    me=$(id -un 2>/dev/null || id -u)
    echo "$dir belongs to $owner, probably from an earlier run as $owner, and $me" >&2
    echo "cannot write in it ($blocked). Run this script as $owner again, or let" >&2
    echo "$owner hand the folder over or remove it (the next run builds it again):" >&2
    echo "  chown -R $me: $dir" >&2
    echo "  rm -rf $dir" >&2
    return 1
}

ssodir_build() {
    dir=$1
    shift
    ssodir_check_folder "$dir" || return 1
    if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$top")" -ne 0 ]; then
        echo "Note: running as root in $(stat -c %U "$top")'s clone; $dir will belong to root." >&2
        echo "  Afterwards, as root: chown -R $(stat -c %U "$top"): $dir" >&2
    fi
    # A first build takes about 8 minutes of processor time; later ones
    # build only what changed.
    local cores first=""
    cores=$(nproc)
    [ -f "$dir/.ninja_log" ] || first=", a first build takes $(ssodir_build_minutes "$cores") on $cores cores"
    echo "Building in $dir (cmake and ninja$first)..."
    # Warnings are errors in every build the scripts make (and so in CI).
    cmake -S "$top" -B "$dir" -G Ninja -DSSODIR_WERROR=ON "$@" >/dev/null || return 1
    if [ -t 1 ]; then
        # ninja's own progress line.
        cmake --build "$dir" -- -j"$cores" || return 1
    else
        # Only what is not progress: warnings, errors, the failed commands.
        cmake --build "$dir" -- -j"$cores" | { grep -v '^\[' || true; }
        [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
    fi
}

# Roughly how long a first build takes on $1 cores: "about 3 minutes".
ssodir_build_minutes() {
    local seconds=$((480 / $1))
    if [ "$seconds" -lt 60 ]; then
        echo "about a minute"
    else
        echo "about $(((seconds + 30) / 60)) minutes"
    fi
}
