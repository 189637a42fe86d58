#!/usr/bin/env bash
# Builds the Debian packages (ssodir, and ssodir-postgresql with the
# PostgreSQL module), installs them into an empty folder root with dpkg,
# runs the installed dirctl and names on the installed sample directory,
# without the build tree, and builds a program against the installed library.
# Only ssodir-postgresql depends on libpq5; a server location is refused
# until it is installed, and then served by its module.
#   packaging/check-deb.sh [BUILD_DIR]     (default build/, as scripts/test.sh leaves it)
# The package comes from a build of its own configured for /usr, which puts
# the library in the multiarch folder (BUILD_DIR/deb, made with the options
# of scripts/setup.sh); its names must write the same cache as BUILD_DIR's.
# The package's dependencies are checked against this machine's packages,
# because the empty root has none; everything else comes from the root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$top/scripts/setup.sh"

ssodir_build "$build/deb" -DCMAKE_INSTALL_PREFIX=/usr -DSSODIR_TESTS=OFF -DSSODIR_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$build/deb" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/ssodir_*.deb)
pgdeb=$(ls "$work"/out/ssodir-postgresql_*.deb)
echo "packages: $(basename "$deb") $(basename "$pgdeb")"

# Each dependency must be satisfied here, as apt would on a fresh machine
# (ssodir-postgresql's on ssodir by the package about to be installed).
check_depends() {
    dpkg-deb -f "$1" Depends | tr ',' '\n' | while read -r name op version; do
        [ -n "$name" ] || continue
        if [ "$name" = ssodir ]; then
            [ "$op $version" = "(= $(dpkg-deb -f "$deb" Version))" ] ||
                { echo "$(basename "$1"): depends on ssodir $op $version" >&2; exit 1; }
            continue
        fi
        have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || {
            echo "dependency $name is not installed" >&2
            exit 1
        }
        if [ -n "${op:-}" ]; then
            op=${op#(}
            version=${version%)}
            case $op in
            ">=") rel=ge ;; "<=") rel=le ;; "=") rel=eq ;; ">>") rel=gt ;; "<<") rel=lt ;;
            *) echo "cannot read the dependency $name $op $version" >&2; exit 1 ;;
            esac
            dpkg --compare-versions "$have" "$rel" "$version" || {
                echo "dependency $name $op $version: this machine has $have" >&2
                exit 1
            }
        fi
    done
}
check_depends "$deb"
check_depends "$pgdeb"
if dpkg-deb -f "$deb" Depends | grep -q libpq; then
    echo "ssodir depends on libpq: $(dpkg-deb -f "$deb" Depends)" >&2
    exit 1
fi
dpkg-deb -f "$pgdeb" Depends | grep -q 'libpq5' ||
    { echo "ssodir-postgresql does not depend on libpq5: $(dpkg-deb -f "$pgdeb" Depends)" >&2; exit 1; }
# ssodir's own postinst (the sync units' user) stands in for CPack's, whose
# ldconfig it must keep.
dpkg-deb -I "$deb" postinst | grep -q '^    ldconfig$' ||
    { echo "ssodir's postinst runs no ldconfig: $(dpkg-deb -I "$deb" postinst)" >&2; exit 1; }
if dpkg-deb -c "$deb" | grep -q 'libnnotes-postgres'; then
    echo "ssodir holds the PostgreSQL module" >&2
    exit 1
fi

root=$work/root
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
    : >"$root/var/lib/dpkg/status"
    # The root holds no shell to chroot into; the maintainer scripts (ldconfig,
    # and the postinst's systemd-sysusers into DPKG_ROOT) run outside it.
    dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
    dpkg --root="$root" -L ssodir | grep -q '^/usr/bin/names$'
    # The user the sync units run as, made by the postinst (where systemd is).
    ! command -v systemd-sysusers >/dev/null ||
        grep -q '^ssodir:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$root/etc/passwd" ||
        { echo "installing ssodir made no user ssodir: $(cat "$root/etc/passwd" "$work/dpkg.log")" >&2; exit 1; }
else
    echo "not root: unpacking with dpkg-deb -x instead of installing with dpkg -i"
    dpkg-deb -x "$deb" "$root"
fi
# Installs ssodir-postgresql into the same root.
install_postgres() {
    if [ "$(id -u)" -eq 0 ]; then
        dpkg --root="$root" --force-depends --force-script-chrootless -i "$pgdeb" \
            >"$work/dpkg-pg.log" 2>&1 || { cat "$work/dpkg-pg.log" >&2; exit 1; }
    else
        dpkg-deb -x "$pgdeb" "$root"
    fi
}

libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in usr/bin/names usr/bin/setsso usr/bin/dirctl usr/bin/quorix-monitor \
    "$libdir/libnnotes.so.1" "$libdir/pkgconfig/nnotes.pc" "$libdir/cmake/nnotes/nnotesConfig.cmake" \
    usr/include/nnotes.h usr/include/nnotes_admin.h usr/share/ssodir/sample-directory.csv \
    usr/share/ssodir/ssodir.schema usr/share/ssodir/ssodir.ldif \
    usr/share/ssodir/99ssodir.ldif usr/lib/sysusers.d/ssodir.conf; do
    [ -e "$root/$f" ] || { echo "missing from the package: /$f" >&2; exit 1; }
done
for page in names.1 setsso.1 dirctl.1 quorix-monitor.1 nnotes.7; do
    if [ -e "$top/man/$page" ]; then
        [ -e "$root/usr/share/man/man${page##*.}/$page" ] ||
            { echo "missing from the package: man page $page" >&2; exit 1; }
    fi
done

# The installed programs, moved away from where they were built, load the
# installed library by their run path alone.
unset LD_LIBRARY_PATH
bin=$root/usr/bin
ldd "$bin/names" | grep -q "libnnotes.so.1 => $bin/../${libdir#usr/}/libnnotes.so.1 " ||
    { echo "names does not load the packaged libnnotes.so.1:" >&2; ldd "$bin/names" >&2; exit 1; }
"$bin/dirctl" --version
"$bin/quorix-monitor" --version
export NNOTES_DATA=$work/data
"$bin/dirctl" create "Alpha/Acme" names.nsf 2>/dev/null
"$bin/dirctl" import "Alpha/Acme" names.nsf "$root/usr/share/ssodir/sample-directory.csv" \
    >"$work/import.log" 2>&1 || { cat "$work/import.log" >&2; exit 1; }
"$bin/names" "Alpha/Acme" "$work/names.cache"
# A server location: refused until ssodir-postgresql is installed, then
# served by its module (port 1 refuses at once, status 50: it tried).
server='postgresql://ann@127.0.0.1:1/directory?connect_timeout=1'
NNOTES_DATA=$server "$bin/dirctl" servers 2>"$work/pg.err" && exit 1
grep -q 'status 60: PostgreSQL support is not installed (libnnotes-postgres.so not found' "$work/pg.err" ||
    { cat "$work/pg.err" >&2; exit 1; }
install_postgres
[ -e "$root/$libdir/libnnotes-postgres.so" ] ||
    { echo "missing from the package: /$libdir/libnnotes-postgres.so" >&2; exit 1; }
NNOTES_DATA=$server "$bin/dirctl" servers 2>"$work/pg.err" && exit 1
grep -q 'status 49202: The database server cannot be reached' "$work/pg.err" ||
    { cat "$work/pg.err" >&2; exit 1; }
echo "installed package: a server location is refused without ssodir-postgresql, served with it"
# The same cache as the build tree's names gives on the same directory.
"$build/names/names" "Alpha/Acme" "$work/build.cache"
cmp "$work/names.cache" "$work/build.cache"
lines=$(wc -l <"$work/names.cache")
[ "$lines" -ge 20 ] || { echo "the name cache has only $lines lines" >&2; exit 1; }
echo "installed package: names wrote $lines lines on the sample directory"

# A program built on the packaged library, with pkg-config and with
# find_package, the unpacked /usr as its prefix.
bash "$top/tests/install/consumer_test.sh" "$top" "$build/deb" "$root/usr"
