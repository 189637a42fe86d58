#!/usr/bin/env bash
# No program or library of the build may load code from a folder that its
# user did not choose: every RUNPATH and RPATH entry of every ELF file in
# the build tree and in a fresh install is $ORIGIN-relative or absolute,
# never empty (the loader reads an empty entry as the working folder) and
# never a bare relative path.  Then the fault itself: a library planted in
# a world-writable working folder, under the name of one that dirctl needs,
# must not run when dirctl is started there.
#   run_path_test.sh BUILD_DIR
set -eu
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "FILE: ENTRY" for each entry of FILE's run paths that is unsafe.
unsafe_entries() {
    local file=$1 paths entry
    paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || return 0
    while IFS= read -r all; do
        line=$all
        # Split on ':' keeping empty entries, including a trailing one.
        while :; do
            entry=${line%%:*}
            case $entry in
            /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
            '') echo "$file: an empty entry (the working folder) in [$all]" ;;
            *) echo "$file: a relative entry '$entry' in [$all]" ;;
            esac
            [ "$entry" != "$line" ] || break
            line=${line#*:}
        done
    done <<<"$paths"
}

# Checks every ELF file under $1; $2 names the tree in messages.
check_tree() {
    local tree=$1 what=$2 count=0 bad="" file
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        count=$((count + 1))
        bad=$bad$(unsafe_entries "$file" | sed 's/$/\\n/')
    done < <(find "$tree" -type f -print0)
    if [ -n "$bad" ]; then
        echo "unsafe run paths in the $what:" >&2
        printf '%b' "$bad" >&2
        return 1
    fi
    [ "$count" -gt 0 ] || { echo "no ELF file found in the $what ($tree)" >&2; return 1; }
    echo "the $what: $count ELF files, every run path entry \$ORIGIN-relative or absolute"
}

status=0
check_tree "$build_dir" "build tree" || status=1
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
check_tree "$work/prefix" "install" || status=1

# A library dirctl needs (not a sanitizer's runtime, which the loader takes
# first), planted in a folder anyone may write, with a
# constructor that leaves a mark.
needed=$(readelf -d "$build_dir/tools/dirctl" | sed -n 's/.*(NEEDED).*\[\(lib[^]]*\)\]$/\1/p' |
    grep -v -e '^libnnotes' -e '^libasan' -e '^libubsan' | head -n 1)
planted=$work/planted
mkdir -m 1777 "$planted"
printf '%s\n' '#include <stdio.h>' \
    'static void Mark(void) __attribute__((constructor));' \
    'static void Mark(void) { FILE *f = fopen("planted-ran", "w"); if (f) fclose(f); }' \
    >"$work/plant.c"
# It defines the symbol versions dirctl asks of that library, as a real
# copy would, so that the loader takes it.
versions=$(readelf -V "$build_dir/tools/dirctl" |
    awk -v lib="$needed" '/File:/ { ours = ($5 == lib) } ours && /Name:/ { print $3 }')
script=""
if [ -n "$versions" ]; then
    for version in $versions; do echo "$version { };"; done >"$work/plant.map"
    script=-Wl,--version-script="$work/plant.map"
fi
cc -shared -fPIC $script -Wl,-soname,"$needed" -o "$planted/$needed" "$work/plant.c"
for program in "$build_dir/tools/dirctl" "$work/prefix/bin/dirctl"; do
    (cd "$planted" && unset LD_LIBRARY_PATH && "$program" where >/dev/null 2>&1) || true
    if [ -e "$planted/planted-ran" ]; then
        echo "$program loaded $needed planted in its working folder" >&2
        rm -f "$planted/planted-ran"
        status=1
    fi
done
exit $status
