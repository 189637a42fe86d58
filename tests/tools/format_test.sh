#!/usr/bin/env bash
# Every C and C++ source that git tracks, laid out as .clang-format says:
# clang-format --dry-run -Werror over each, and the files that drift named
# with the command that mends them.  Skipped (77) outside a git checkout,
# where there is no list of tracked files.
#   format_test.sh SOURCE_DIR CLANG_FORMAT
set -eu
top=$1
format=$2
cd "$top"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "not a git checkout: no tracked sources to check"
    exit 77
fi
checked=0
drift=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue # deleted in the work tree, not yet in git
    checked=$((checked + 1))
    "$format" --dry-run -Werror "$file" >/dev/null 2>&1 || drift+=("$file")
done < <(git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
if [ "${#drift[@]}" -gt 0 ]; then
    echo "${#drift[@]} of $checked sources are not laid out as .clang-format says; mend each with" >&2
    echo "  $format -i FILE" >&2
    printf '  %s\n' "${drift[@]}" >&2
    exit 1
fi
echo "$checked sources laid out as .clang-format says"
