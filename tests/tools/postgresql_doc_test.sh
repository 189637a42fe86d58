#!/usr/bin/env bash
# The blocks of docs/postgresql.md marked "tested", run as they stand: the
# directory on a server of one's own on this machine, and a real server's
# administrator steps (role, database, pg_hba.conf) with a client that logs
# in through ~/.pgpass, each against a throwaway server of this test.
#   postgresql_doc_test.sh SOURCE_DIR BUILD_DIR
# Exits 77 (skipped) without the postgresql-15 package.
set -eu
src=$1
build=$2
doc=$src/docs/postgresql.md
pgbin=/usr/lib/postgresql/15/bin
if ! bash "$src/scripts/pg.sh" available; then
    echo "postgresql-15 is not installed: skipped (bash scripts/pg.sh install)"
    exit 77
fi
# As root the servers run as nobody, who must reach their folders.
work=$(mktemp -d /tmp/ssodir-doc.XXXXXX)
chmod 755 "$work"
cleanup() {
    bash "$src/scripts/pg.sh" stop "$work/home/directory-server" || true
    bash "$src/scripts/pg.sh" stop "$work/server" || true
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

# One machine: the commands in a folder that has the source's scripts and
# examples and the build as build/, with a home of its own.
mkdir -m 755 "$work/home" "$work/run"
ln -s "$src/scripts" "$work/run/scripts"
ln -s "$src/examples" "$work/run/examples"
ln -s "$build" "$work/run/build"
(cd "$work/run" && env -u NNOTES_DATA HOME="$work/home" bash -eu -c \
    "$(block one-machine)
$(block one-machine-use)") >"$work/one-machine.out" 2>&1 ||
    { cat "$work/one-machine.out" >&2; fail "the one-machine commands failed"; }
grep -q '^postgresql://nnotes@127.0.0.1:[0-9]*/postgres$' "$work/one-machine.out" ||
    { cat "$work/one-machine.out" >&2; fail "dirctl where does not show the server's URI"; }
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
