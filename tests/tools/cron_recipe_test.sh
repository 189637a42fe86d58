#!/usr/bin/env bash
# The cron script of docs/tools.md ("Refreshing a cache from cron"), run as
# it stands with its two folders moved under a scratch folder and this
# build's names on PATH: a run replaces the cache with a complete one that
# others may read; a run that fails (here, a data folder that is gone)
# keeps the old cache byte for byte, leaves no new file behind and exits
# with names's exit code.
#   cron_recipe_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $1" >&2
    exit 1
}
script=$(awk '
    $0 == "<!-- tested: refresh-cache -->" { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$src/docs/tools.md")
[ -n "$script" ] || fail "no block \"refresh-cache\" in docs/tools.md"
grep -q '/srv/sso/' <<<"$script" && grep -q '/srv/directory$' <<<"$script" ||
    fail "the script no longer names /srv/sso and /srv/directory"
sed "s|/srv/sso/|$work/sso/|; s|/srv/directory\$|$work/directory|" <<<"$script" >"$work/refresh"
chmod 755 "$work/refresh"
mkdir "$work/sso"
NNOTES_DATA=$work/directory bash "$src/examples/load-sample.sh" "$work/directory" "$build" >/dev/null 2>&1
NNOTES_DATA=$work/directory "$build/names/names" "Alpha/Acme" "$work/expected"
run() { env -u NNOTES_DATA PATH="$build/names:/usr/bin:/bin" HOME="$work" "$work/refresh"; }

# A first run makes the cache; one over an old cache replaces it.
run || fail "the first run failed"
cmp -s "$work/sso/names.cache" "$work/expected" || fail "the first cache is not names's"
printf '           1 Old Cache\r\n' >"$work/sso/names.cache"
run || fail "a run over an old cache failed"
cmp -s "$work/sso/names.cache" "$work/expected" || fail "the old cache was not replaced"
[ "$(stat -c %a "$work/sso/names.cache")" = 644 ] || fail "others cannot read the cache"
grep -q 'Łukasz W Wróbel' "$work/sso/names.cache" || fail "the cache lost its UTF-8 names"

# A run that fails: the cache as it was, no new file left, names's code.
mv "$work/directory" "$work/gone"
status=0
out=$(run 2>&1) || status=$?
[ "$status" = 20 ] || fail "a failed run exited $status, not names's 20: $out"
grep -qF "rc 32788: The directory data folder is missing" <<<"$out" ||
    fail "a failed run does not show what names said: $out"
cmp -s "$work/sso/names.cache" "$work/expected" || fail "a failed run changed the cache"
[ "$(ls "$work/sso")" = names.cache ] || fail "a failed run left files: $(ls "$work/sso")"
echo "the cron script of docs/tools.md: ok"
