#!/usr/bin/env bash
# The trial of docs/ldap-sync.md (the block after <!-- tested: trial -->),
# run as it stands against an install of this build (cmake --install into
# a scratch prefix, which `prefix=` is set to, its bin/ first on PATH), with
# a home of its own and the port 3890 changed to a free one: what it prints
# must be the lines the page shows, in order ("/home/you" the scratch home,
# the lines of create and import between them).
#   ldap_sync_doc_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2
doc=$src/docs/ldap-sync.md
work=$(mktemp -d)
cleanup() {
    [ ! -f "$work/home/ldap-trial/slapd.pid" ] || kill "$(cat "$work/home/ldap-trial/slapd.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
block=$(awk '$0 == "<!-- tested: trial -->" { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$doc")
[ -n "$block" ] || fail "no block \"trial\" in $doc"
# What the page shows it prints: the indented lines after the block.
shown=$(awk '$0 == "<!-- tested: trial -->" { found = 1 }
    found && /^```$/ && !after { after = 1; next }
    after && /^    / { print substr($0, 5); printing = 1; next }
    after && printing && !/^    / { exit }' "$doc")
[ -n "$shown" ] || fail "no output shown after the block \"trial\""
cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install"
port=$((20000 + RANDOM % 20000))
mkdir "$work/home"
script=$(sed "s|^prefix=/usr\$|prefix=$work/prefix|; s|3890|$port|g" <<<"$block")
grep -q "^prefix=$work/prefix\$" <<<"$script" || fail "the block no longer sets prefix=/usr"
code=0
(cd "$work/home" && env -u NNOTES_DATA -u LDAPBINDPW HOME="$work/home" \
    PATH="$work/prefix/bin:/usr/sbin:/usr/bin:/sbin:/bin" bash -eu -c "$script") >"$work/out" 2>&1 || code=$?
[ "$code" = 0 ] || fail "the trial: exit $code: $(cat "$work/out")"
# Every line shown, in order, in what it printed.
want=$(sed "s|3890|$port|g; s|/home/you|$work/home|g" <<<"$shown")
rest=$(cat "$work/out")
while IFS= read -r line; do
    printf '%s\n' "$rest" | grep -qxF -- "$line" ||
        fail "the trial does not print \"$line\" (where the page shows it): $(cat "$work/out")"
    rest=$(printf '%s\n' "$rest" | awk -v l="$line" 'found { print } $0 == l && !found { found = 1 }')
done <<<"$want"
echo "the trial of docs/ldap-sync.md: ok"
