#!/usr/bin/env bash
# The install step of scripts/setup.sh (demo.sh, test.sh and the others),
# of scripts/pg.sh install and of fuzz.sh and test-win32.sh, with fake apt-get, dpkg-query, id, locale
# and pg_ctlcluster on PATH: a normal user gets one apt-get line that
# updates the package lists first and covers the build and every test; root
# gets the packages installed with apt's output kept out of the way unless
# it fails.  Then, as a normal user for real (nobody, when the tests run as
# root), a build folder it cannot write is named with what to do about it.
#   setup_script_test.sh SOURCE_DIR
set -eu
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/build"
chmod -R a+rX "$work"
fail() {
    echo "FAILED: $1" >&2
    echo "$out" >&2
    exit 1
}
fake() {
    printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
    chmod 755 "$work/bin/$1"
}
# Runs the rest as a user whose `id -u` is $1, with the fakes first on PATH.
as_uid() {
    fake id "[ \"\$1\" = -u ] && echo $1 && exit 0; exec /usr/bin/id \"\$@\""
    shift
    env PATH="$work/bin:$PATH" SSODIR_PG_BIN="$work/no-postgresql" "$@" 2>&1
}
# The lines of $out that hold an apt-get command.
apt_lines() { grep -c 'apt-get' <<<"$out" || true; }

# dpkg-query that knows no package: every one is missing.  apt-get writes
# what it was asked (and with which DEBIAN_FRONTEND) to a log, and the noise
# that a machine without apt-utils shows.
fake dpkg-query 'exit 1'
fake apt-get "echo \"\$DEBIAN_FRONTEND \$*\" >>$work/apt.log
echo 'debconf: delaying package configuration, since apt-utils is not installed' >&2
echo 'Setting up cmake ...'
[ -z \"\$APT_FAILS\" ] || [ \"\$1\" = update ] || { echo 'E: Unable to locate package mandoc' >&2; exit 100; }"
all="cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 libpq-dev libgtest-dev libbenchmark-dev strace libldap-dev dpkg-dev file mandoc slapd ldap-utils openssl"

# A normal user: one line, for everything demo.sh and test.sh need.
if out=$(as_uid 1000 bash -c "top=$top; . $top/scripts/setup.sh"); then
    fail "setup.sh went on with every package missing"
fi
[ "$(apt_lines)" -eq 1 ] || fail "not one apt-get line"
grep -qxF "  apt-get update && apt-get install -y $all" <<<"$out" ||
    fail "the line does not update the package lists first, or misses packages"
[ ! -e "$work/apt.log" ] || fail "apt-get ran for a normal user"

# Root: installed, noninteractive, apt's output hidden.
out=$(as_uid 0 bash -c "top=$top; . $top/scripts/setup.sh") || fail "the install failed"
[ "$out" = "Installing $(echo $all | wc -w) Debian packages with apt-get (usually about a minute): $all" ] ||
    fail "more than the line that says what is installed"
[ "$(cat "$work/apt.log")" = "noninteractive update -q
noninteractive install -y -q $all" ] || fail "apt-get was not asked for $all: $(cat "$work/apt.log")"

# Root, and apt-get fails: what it said is shown.
rm -f "$work/apt.log"
if out=$(as_uid 0 env APT_FAILS=1 bash -c "top=$top; . $top/scripts/setup.sh"); then
    fail "setup.sh went on after apt-get failed"
fi
grep -qF "E: Unable to locate package mandoc" <<<"$out" || fail "apt's failure is not shown"
grep -qF "apt-get failed" <<<"$out" || fail "no word that apt-get failed"

# pg.sh install, with no server package and no de_DE.UTF-8 locale: the same
# single line for a normal user, the locale made in it.
fake locale 'echo C; echo C.utf8; echo POSIX'
fake pg_ctlcluster 'echo "Cluster is not running."; exit 1'
rm -f "$work/apt.log"
if out=$(as_uid 1000 bash "$top/scripts/pg.sh" install); then
    fail "pg.sh install went on with the server package missing"
fi
[ "$(apt_lines)" -eq 1 ] || fail "pg.sh: not one apt-get line"
grep -qxF "  apt-get update && apt-get install -y --no-install-recommends postgresql-15 locales && localedef -i de_DE -c -f UTF-8 de_DE.UTF-8" <<<"$out" ||
    fail "pg.sh: not the line that updates, installs and makes the locale"
# Root, the locale there: the package installed, and the cluster that the
# package starts stopped without a word.
fake locale 'echo C; echo de_DE.utf8'
out=$(as_uid 0 bash "$top/scripts/pg.sh" install) || fail "pg.sh install failed as root"
[ "$out" = "Installing 1 Debian package with apt-get (usually under a minute): postgresql-15" ] ||
    fail "pg.sh: more than the line that says what is installed"
[ "$(cat "$work/apt.log")" = "noninteractive update -q
noninteractive install -y -q --no-install-recommends postgresql-15" ] ||
    fail "pg.sh: apt-get was not asked for postgresql-15: $(cat "$work/apt.log")"

# The scripts that need more than the build's packages ask for them the
# same way: the build's packages there, theirs missing, a normal user gets
# packages.sh's one line, package lists updated first.
fake dpkg-query "for a; do :; done; case ' $all ' in *\" \$a \"*) echo 'install ok installed' ;; *) exit 1 ;; esac"
for script in fuzz.sh test-win32.sh; do
    case $script in
    fuzz.sh) line="  apt-get update && apt-get install -y clang-14 libclang-rt-14-dev" ;;
    test-win32.sh) line="  dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine wine32:i386 googletest tcl perl locales" ;;
    esac
    if out=$(as_uid 1000 bash "$top/scripts/$script"); then
        fail "$script went on with its packages missing"
    fi
    grep -qxF "$line" <<<"$out" || fail "$script: not packages.sh's line"
done

# A build folder that a run as root left behind, as a normal user for real.
mkdir "$work/scripts"
cp "$top/scripts/setup.sh" "$top/scripts/packages.sh" "$work/scripts/"
chmod -R a+rX "$work"
rm -f "$work/bin/dpkg-query" "$work/bin/id"
if [ "$(id -u)" -eq 0 ]; then
    user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
else
    user=()
    chmod 555 "$work/build"
fi
if out=$("${user[@]}" bash -c "top=$work; . $work/scripts/setup.sh; ssodir_build $work/build" 2>&1); then
    fail "ssodir_build went on in a folder it cannot write"
fi
grep -qF "cannot write" <<<"$out" || fail "no word of the folder that cannot be written"
grep -qF "chown -R" <<<"$out" || fail "no chown line"
grep -qF "rm -rf $work/build" <<<"$out" || fail "no rm line"
echo "setup.sh, pg.sh, fuzz.sh and test-win32.sh install: ok"
