#!/usr/bin/env bash
# The install step of scripts/setup.sh (demo.sh, test.sh and the others),
# of scripts/pg.sh install and of fuzz.sh and test-win32.sh, with fake
# apt-get, dpkg-query, id, locale and service commands on PATH: a normal
# user gets one noninteractive apt-get line that updates the package lists
# first and covers the build and every test; root gets the packages
# installed with apt's output kept out of the way unless it fails, no
# service of theirs started or left enabled, and no default PostgreSQL
# cluster.  Then, as a normal user for real (nobody, when the tests run as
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

# dpkg-query that knows no package of the lists: every one is missing.
# What is installed is base-files, and what the fake apt-get installed
# (slapd, with an init script, and postgresql-common, a dependency with a
# systemd unit and a template); their files are what Debian's ship.
# apt-get writes what it was asked (with which DEBIAN_FRONTEND, and what
# policy-rc.d says of a service start) to a log, and the noise that a
# machine without apt-utils shows.  The service commands log their calls.
fake dpkg-query "case \"\$*\" in
'-L base-files') echo /etc/init.d; echo /etc/init.d/hwclock.sh ;;
'-L slapd') echo /etc/init.d; echo /etc/init.d/slapd; echo /lib/systemd/system/slapd.service.d ;;
'-L postgresql-common') echo /lib/systemd/system/postgresql.service; echo /lib/systemd/system/postgresql@.service ;;
-W\\ -f=*) echo 'ii  base-files'; cat $work/installed 2>/dev/null ;;
*) exit 1 ;;
esac"
fake apt-get "echo \"\$DEBIAN_FRONTEND \$*\" >>$work/apt.log
echo 'debconf: delaying package configuration, since apt-utils is not installed' >&2
echo 'Setting up cmake ...'
[ -z \"\$APT_FAILS\" ] || [ \"\$1\" = update ] || { echo 'E: Unable to locate package mandoc' >&2; exit 100; }
[ \"\$1\" = update ] && exit 0
sh $work/policy-rc.d slapd start; echo \"policy-rc.d: \$?\" >>$work/apt.log
printf 'ii  slapd\\nii  postgresql-common\\n' >$work/installed
mkdir -p $work/system/etc/postgresql/15/main"
for command in service update-rc.d deb-systemd-helper deb-systemd-invoke pg_dropcluster; do
    fake $command "echo \"$command \$*\" >>$work/services.log"
done
all="cmake ninja-build g++ pkg-config libsqlite3-dev sqlite3 libpq-dev libgtest-dev libbenchmark-dev strace libldap-dev dpkg-dev file mandoc slapd ldap-utils 389-ds-base openssl clang-format-14"
export SSODIR_POLICY_RC_D=$work/policy-rc.d SSODIR_PG_SYSTEM_ROOT=$work/system
# What the install left turned off: each service of the packages it
# installed, and nothing of base-files, which was there before.
services_off="deb-systemd-invoke stop postgresql.service
deb-systemd-helper disable postgresql.service
service slapd stop
update-rc.d slapd disable"

# A normal user: one line, for everything demo.sh and test.sh need, that
# asks nothing (debconf would ask slapd's questions).
if out=$(as_uid 1000 bash -c "top=$top; . $top/scripts/setup.sh"); then
    fail "setup.sh went on with every package missing"
fi
[ "$(apt_lines)" -eq 1 ] || fail "not one apt-get line"
grep -qxF "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $all" <<<"$out" ||
    fail "the line does not update the package lists first, asks questions, or misses packages"
[ ! -e "$work/apt.log" ] || fail "apt-get ran for a normal user"

# Root: installed, noninteractive, apt's output hidden, with no service
# started meanwhile (policy-rc.d denies it: 101) and none left enabled; the
# policy-rc.d made for it is gone afterwards.
out=$(as_uid 0 bash -c "top=$top; . $top/scripts/setup.sh") || fail "the install failed"
[ "$out" = "Installing $(echo $all | wc -w) Debian packages with apt-get (usually about a minute): $all" ] ||
    fail "more than the line that says what is installed"
[ "$(cat "$work/apt.log")" = "noninteractive update -q
noninteractive install -y -q $all
policy-rc.d: 101" ] || fail "apt-get was not asked for $all, or services could start: $(cat "$work/apt.log")"
[ ! -e "$work/policy-rc.d" ] || fail "the install left its policy-rc.d behind"
[ "$(cat "$work/services.log")" = "$services_off" ] ||
    fail "not the services of what was installed turned off: $(cat "$work/services.log")"
# A policy-rc.d of the machine's own is left as it is.
rm -f "$work/apt.log" "$work/services.log" "$work/installed"
printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
out=$(as_uid 0 bash -c "top=$top; . $top/scripts/setup.sh") || fail "the install failed"
[ "$(cat "$work/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] || fail "the machine's policy-rc.d was changed"
[ "$(cat "$work/services.log")" = "$services_off" ] || fail "services left on: $(cat "$work/services.log")"
rm -f "$work/policy-rc.d"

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
rm -f "$work/apt.log" "$work/installed"
if out=$(as_uid 1000 bash "$top/scripts/pg.sh" install); then
    fail "pg.sh install went on with the server package missing"
fi
[ "$(apt_lines)" -eq 1 ] || fail "pg.sh: not one apt-get line"
grep -qxF "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postgresql-15 locales && localedef -i de_DE -c -f UTF-8 de_DE.UTF-8" <<<"$out" ||
    fail "pg.sh: not the line that updates, installs and makes the locale"
# Root, the locale there: the package installed without a word more, its
# services off, and Debian's default cluster that the package made removed.
fake locale 'echo C; echo de_DE.utf8'
rm -rf "$work/services.log" "$work/system"
out=$(as_uid 0 bash "$top/scripts/pg.sh" install) || fail "pg.sh install failed as root"
[ "$out" = "Installing 1 Debian package with apt-get (usually under a minute): postgresql-15" ] ||
    fail "pg.sh: more than the line that says what is installed"
[ "$(cat "$work/apt.log")" = "noninteractive update -q
noninteractive install -y -q --no-install-recommends postgresql-15
policy-rc.d: 101" ] ||
    fail "pg.sh: apt-get was not asked for postgresql-15: $(cat "$work/apt.log")"
[ "$(cat "$work/services.log")" = "$services_off
pg_dropcluster --stop 15 main" ] || fail "pg.sh: the default cluster is left: $(cat "$work/services.log")"
# A cluster 15/main there before the install (an earlier install's data) is kept.
rm -rf "$work/apt.log" "$work/services.log" "$work/installed"
out=$(as_uid 0 bash "$top/scripts/pg.sh" install) || fail "pg.sh install failed as root"
[ "$(cat "$work/services.log")" = "$services_off" ] ||
    fail "pg.sh: a cluster from before the install was touched: $(cat "$work/services.log")"

# The scripts that need more than the build's packages ask for them the
# same way: the build's packages there, theirs missing, a normal user gets
# packages.sh's one line, package lists updated first.
fake dpkg-query "for a; do :; done; case ' $all ' in *\" \$a \"*) echo 'install ok installed' ;; *) exit 1 ;; esac"
for script in fuzz.sh test-win32.sh; do
    case $script in
    fuzz.sh) line="  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y clang-14 libclang-rt-14-dev" ;;
    test-win32.sh) line="  dpkg --add-architecture i386 && apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine wine32:i386 googletest tcl perl wixl locales" ;;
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
