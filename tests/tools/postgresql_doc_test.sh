#!/usr/bin/env bash
# The blocks of docs/postgresql.md marked "tested", run as they stand: the
# directory on a server of one's own on this machine, and a real server's
# administrator steps (role, database, pg_hba.conf) with a client that logs
# in through ~/.pgpass, each against a throwaway server of this test.
#   postgresql_doc_test.sh SOURCE_DIR BUILD_DIR
# A start that fails shows in the one-machine commands, under set -e and
# in a shell without it, and leaves no directory in the default folder.
# Exits 77 (skipped) without the postgresql-15 package, after those checks.
set -eu
src=$1
build=$2
doc=$src/docs/postgresql.md
pgbin=/usr/lib/postgresql/15/bin
# As root the servers run as nobody, who must reach their folders.
work=$(mktemp -d /tmp/ssodir-doc.XXXXXX)
chmod 755 "$work"
cleanup() {
    bash "$src/scripts/pg.sh" stop "$work/home/directory-server" || true
    bash "$src/scripts/pg.sh" stop "$work/server" || true
    bash "$src/scripts/pg.sh" stop "$work/kept" || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $1" >&2
    exit 1
}
# The commands of the block after the line <!-- tested: NAME -->.
block() {
    awk -v mark="<!-- tested: $1 -->" '
        $0 == mark { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$doc"
}
for name in one-machine one-machine-use administrator client reader; do
    [ -n "$(block "$name")" ] || fail "no block \"$name\" in $doc"
done

# The one-machine commands run from a folder that has the source's scripts
# and examples and the build as build/, with a home of its own.
mkdir -m 755 "$work/home" "$work/run"
ln -s "$src/scripts" "$work/run/scripts"
ln -s "$src/examples" "$work/run/examples"
ln -s "$build" "$work/run/build"
# Runs the one-machine commands after `pg.sh install` with HOME $1 and the
# shell options $2, the rest of the environment as given after them.
one_machine() {
    local home=$1 options=$2
    shift 2
    (cd "$work/run" && env -u NNOTES_DATA HOME="$home" "$@" bash "$options" -c \
        "$(block one-machine | grep -v 'pg.sh install')")
}
# A start that fails: `pg.sh start` without the server package, and as
# root a folder in a home that the server's user cannot reach.  Each must
# say why; a script under set -e stops there, and a shell without it gets
# an empty NNOTES_DATA, which dirctl create refuses.
failures=("$work/home:SSODIR_PG_BIN=$work/no-postgresql:pg.sh install")
if [ "$(id -u)" -eq 0 ] && bash "$src/scripts/pg.sh" available; then
    mkdir -m 700 "$work/root-home"
    failures+=("$work/root-home:SSODIR_PG_BIN=$pgbin:/srv/directory-server")
fi
for failure in "${failures[@]}"; do
    IFS=: read -r home setting hint <<<"$failure"
    if out=$(one_machine "$home" -eu "$setting" 2>&1); then
        fail "under set -e, the one-machine commands went on after a failed start: $out"
    fi
    grep -qF "$hint" <<<"$out" || fail "the failed start does not say \"$hint\": $out"
    grep -qF "created" <<<"$out" && fail "dirctl create ran after a failed start: $out"
    out=$(one_machine "$home" -u "$setting" 2>&1) &&
        fail "without set -e, dirctl create succeeded after a failed start: $out"
    grep -qF "NNOTES_DATA is set but empty" <<<"$out" ||
        fail "dirctl create does not say that NNOTES_DATA is empty: $out"
    [ ! -e "$home/.local/share/nnotes" ] || fail "a directory was made in the default folder"
done

if ! bash "$src/scripts/pg.sh" available; then
    echo "postgresql-15 is not installed: skipped (bash scripts/pg.sh install)"
    exit 77
fi

# One machine, as documented.
(cd "$work/run" && env -u NNOTES_DATA HOME="$work/home" bash -eu -c \
    "$(block one-machine)
$(block one-machine-use)") >"$work/one-machine.out" 2>&1 ||
    { cat "$work/one-machine.out" >&2; fail "the one-machine commands failed"; }
grep -q '^postgresql://nnotes@127.0.0.1:[0-9]*/postgres$' "$work/one-machine.out" ||
    { cat "$work/one-machine.out" >&2; fail "dirctl where does not show the server's URI"; }
uri=$(grep '^postgresql://' "$work/one-machine.out")
# The same start in a new shell, with the server running and once it was
# halted: the server made before, with its directory, on its port.
for state in running halted; do
    [ $state = running ] || bash "$src/scripts/pg.sh" halt "$work/home/directory-server"
    out=$(cd "$work/run" && env -u NNOTES_DATA HOME="$work/home" bash -eu -c \
        "$(block one-machine | grep -v 'pg.sh install\|dirctl create')
build/tools/dirctl where
build/tools/dirctl servers" 2>&1) || fail "start again ($state) failed: $out"
    [ "$out" = "$uri
from NNOTES_DATA
a database server
Alpha/Acme" ] || fail "start again ($state) is not the server made before: $out"
done
# A server made to keep its data (fsync on) keeps fsync on when it is
# started again without the setting.
SSODIR_PG_FSYNC=on bash "$src/scripts/pg.sh" start "$work/kept" >/dev/null
bash "$src/scripts/pg.sh" halt "$work/kept"
kept=$(env -u SSODIR_PG_FSYNC bash "$src/scripts/pg.sh" start "$work/kept")
[ "$("$pgbin/psql" -Atc 'SHOW fsync' "$kept")" = on ] || fail "started again with fsync off"
bash "$src/scripts/pg.sh" stop "$work/kept"
# The cache is the one the same directory gives in a folder.
NNOTES_DATA=$work/folder bash "$src/examples/load-sample.sh" "$work/folder" "$build" >/dev/null 2>&1
NNOTES_DATA=$work/folder "$build/names/names" "Alpha/Acme" "$work/folder.cache"
[ -s "$work/run/names.cache" ] || fail "no name cache"
cmp "$work/run/names.cache" "$work/folder.cache" || fail "the server's name cache differs"

# A real server: the administrator's steps as its superuser (PG* names the
# server), then a client's, with the documented host and port replaced by
# the throwaway server's.
uri=$(bash "$src/scripts/pg.sh" start "$work/server")
port=${uri##*:}
port=${port%%/*}
(env PATH="$pgbin:$PATH" PGHOST=127.0.0.1 PGPORT=$port PGUSER=nnotes PGDATABASE=postgres \
    bash -eu -c "$(block administrator)") >"$work/admin.out" 2>&1 ||
    { cat "$work/admin.out" >&2; fail "the administrator's commands failed"; }
mkdir -m 755 "$work/client"
client=$(block client | sed "s/db\.example\.com:5432/127.0.0.1:$port/g; s/db\.example\.com/127.0.0.1:$port/g")
(cd "$work/client" && env -u NNOTES_DATA -u PGPASSWORD HOME="$work/client" \
    PATH="$build/tools:$PATH" bash -eu -c "$client") >"$work/client.out" 2>&1 ||
    { cat "$work/client.out" >&2; fail "the client's commands failed"; }
location=postgresql://directory@127.0.0.1:$port/directory
out=$(HOME="$work/client" NNOTES_DATA=$location "$build/tools/dirctl" servers 2>&1)
[ "$out" = "Alpha/Acme" ] || fail "the client does not see its server: $out"
# Without ~/.pgpass the same URI is refused: the password came from it.
if out=$(HOME="$work/home" NNOTES_DATA=$location "$build/tools/dirctl" servers 2>&1); then
    fail "a login without the password"
fi
grep -qF "refused the login" <<<"$out" || fail "not a refused login: $out"

# A reader makes a name cache and may not write.
(env PATH="$pgbin:$PATH" PGHOST=127.0.0.1 PGPORT=$port PGUSER=nnotes PGDATABASE=postgres \
    bash -eu -c "$(block reader)") >"$work/reader.out" 2>&1 ||
    { cat "$work/reader.out" >&2; fail "the reader's grants failed"; }
reader=postgresql://cache_reader@127.0.0.1:$port/directory
HOME="$work/home" PGPASSWORD=An0ther-one NNOTES_DATA=$reader \
    "$build/names/names" "Alpha/Acme" "$work/reader.cache" || fail "the reader cannot make a cache"
if out=$(HOME="$work/home" PGPASSWORD=An0ther-one NNOTES_DATA=$reader \
    "$build/tools/dirctl" create "Alpha/Acme" other.nsf 2>&1); then
    fail "the reader could create a database"
fi
echo "the commands of docs/postgresql.md: ok"
