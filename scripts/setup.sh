# Sourced by demo.sh and test.sh: makes sure the Debian packages the build
# needs are there (installing them when run as root), then configures and
# builds into the folder given as $1 with the CMake options that follow.
packages="cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 libpq-dev libgtest-dev libbenchmark-dev strace dpkg-dev file"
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
        echo "Missing Debian packages. Run, as root:" >&2
        echo "  apt-get install -y$missing" >&2
        exit 1
    fi
fi

ssodir_build() {
    dir=$1
    shift
    cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null || return 1
    cmake --build "$dir" -- -j"$(nproc)" | grep -v '^\[' || true
    cmake --build "$dir" -- -j"$(nproc)" >/dev/null
}
