# Sourced by demo.sh and test.sh: makes sure the Debian packages the build
# needs are there (installing them when run as root), then configures and
# builds into the folder given as $1 with the CMake options that follow.
# test.sh sets test_packages to what only the tests need.
packages="cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 libpq-dev libgtest-dev libbenchmark-dev strace libldap-dev dpkg-dev file ${test_packages:-}"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq $missing >/dev/null || exit 1
    else
        # The package lists of a fresh machine are empty: update them first.
        echo "Missing Debian packages. Run, as root (or with sudo):" >&2
        echo "  apt-get update && apt-get install -y$missing" >&2
        exit 1
    fi
fi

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
    # Warnings are errors in every build the scripts make (and so in CI).
    cmake -S "$top" -B "$dir" -G Ninja -DSSODIR_WERROR=ON "$@" >/dev/null || return 1
    cmake --build "$dir" -- -j"$(nproc)" | grep -v '^\[' || true
    cmake --build "$dir" -- -j"$(nproc)" >/dev/null
}
