#!/usr/bin/env bash
# Runs the examples of the README as written and checks that they print what
# the README shows, so that the page cannot drift from the programs.
#   readme_examples_test.sh SOURCE_DIR BUILD_DIR
#
# What is run: every fenced block after a line `<!-- readme-test: NAME -->`.
# In such a block a line that starts with the prompt `ssodir$ ` is a command,
# run from the top of a scratch copy of the tree; the lines after it, up to
# the next command, are what it prints (standard output and standard error
# together).  A block after `<!-- readme-test-file: NAME -->` is written to
# the file NAME there first.  Every command runs in one shell, in README
# order, so `export` and variables carry over, and each must exit 0 (a
# README example of a failure shows `; echo "exit $?"`).
#
# What may vary, and how the README says so:
# - a line `...` stands for any number of lines (the build's own lines
#   before the demo's, the cache lines the README leaves out);
# - `...` inside a line stands for any text (the folder a path lies in);
# - a CR at the end of a line printed is dropped (the cache has CR LF).
# `...` matches as little as it can, without going back.
#
# The scratch tree links the sources, and build/ links the programs of
# BUILD_DIR, so that `build/tools/dirctl` and the rest are the ones under
# test; HOME is a scratch folder.  demo.sh runs with SSODIR_NO_BUILD=1,
# which takes build/ as built: the demo's own build is the build that made
# BUILD_DIR, and doing it again here would rebuild the tree under test while
# its tests run.  `bash scripts/test.sh` is not marked: it is the run this
# test is part of.
#
# Last, the check is made to fail on purpose: once with the first line shown
# of each block changed, once with the first command of each block changed;
# each block must then report the difference.
set -u
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prompt='ssodir$ '

# Whether the line $2 matches the README line $1, in which `...` stands for
# any text.
line_matches() {
    local pattern=$1 actual=$2
    if [[ $pattern != *...* ]]; then
        [[ $pattern == "$actual" ]]
        return
    fi
    local first=${pattern%%...*} rest=${pattern#*...} piece
    [[ $actual == "$first"* ]] || return 1
    actual=${actual:${#first}}
    while [[ $rest == *...* ]]; do
        piece=${rest%%...*}
        rest=${rest#*...}
        [[ $actual == *"$piece"* ]] || return 1
        actual=${actual#*"$piece"}
    done
    [[ $actual == *"$rest" ]]
}

# Whether the lines of file $2 match the README lines of file $1, where a
# line `...` stands for any number of lines.  Prints the first difference.
lines_match() {
    local -a want got
    mapfile -t want <"$1"
    mapfile -t got <"$2"
    local i=0 j=0
    while ((i < ${#want[@]})); do
        if [[ ${want[i]} == "..." ]]; then
            i=$((i + 1))
            if ((i == ${#want[@]})); then
                return 0
            fi
            while ((j < ${#got[@]})) && ! line_matches "${want[i]}" "${got[j]}"; do
                j=$((j + 1))
            done
            if ((j == ${#got[@]})); then
                echo "    no line printed matches: ${want[i]}"
                return 1
            fi
        elif ((j >= ${#got[@]})); then
            echo "    expected: ${want[i]}"
            echo "    printed:  (nothing more)"
            return 1
        elif ! line_matches "${want[i]}" "${got[j]}"; then
            echo "    expected: ${want[i]}"
            echo "    printed:  ${got[j]}"
            return 1
        fi
        i=$((i + 1))
        j=$((j + 1))
    done
    if ((j < ${#got[@]})); then
        echo "    printed more than shown: ${got[j]}"
        return 1
    fi
}

# Takes the marked blocks of README $1 apart into folder $2: files/NAME for
# the files, and for command number N: N.cmd, N.want (the lines shown) and
# N.block (the name of its block).  $3 changes the README on purpose:
# "output" alters the first line shown of each block, "command" the first
# command of each block.  Prints the number of commands.
split_readme() {
    local readme=$1 out=$2 mutate=$3
    mkdir -p "$out/files"
    local state=text name="" kind="" n=0 first=0 shown=0 line
    while IFS= read -r line || [ -n "$line" ]; do
        case $state in
        text)
            if [[ $line =~ ^'<!-- readme-test: '([^ ]+)' -->'$ ]]; then
                kind=run name=${BASH_REMATCH[1]} state=open
            elif [[ $line =~ ^'<!-- readme-test-file: '([^ ]+)' -->'$ ]]; then
                kind=file name=${BASH_REMATCH[1]} state=open
                : >"$out/files/$name"
            fi
            ;;
        open)
            if [[ $line != '```'* ]]; then
                echo "README: no fenced block after the marker of $name" >&2
                return 1
            fi
            state=block first=1 shown=0
            ;;
        block)
            if [[ $line == '```' ]]; then
                state=text
            elif [ $kind = file ]; then
                printf '%s\n' "$line" >>"$out/files/$name"
            elif [[ $line == "$prompt"* ]]; then
                n=$((n + 1))
                line=${line#"$prompt"}
                if [ "$mutate" = command ] && [ $first = 1 ]; then
                    line=${line/ /x }
                fi
                first=0
                printf '%s\n' "$line" >"$out/$n.cmd"
                : >"$out/$n.want"
                echo "$name" >"$out/$n.block"
            elif [ $n -gt 0 ] && [ "$(cat "$out/$n.block")" = "$name" ]; then
                if [ "$mutate" = output ] && [ $shown = 0 ] && [ "$line" != "..." ]; then
                    line="$line (changed)"
                    shown=1
                fi
                printf '%s\n' "$line" >>"$out/$n.want"
            else
                echo "README: block $name shows output before its first command" >&2
                return 1
            fi
            ;;
        esac
    done <"$readme"
    if [ $state != text ]; then
        echo "README: the block $name is not closed" >&2
        return 1
    fi
    echo $n
}

# Runs the examples of README $1 in scratch folder $2, changed as $3 says,
# and prints the names of the blocks whose output differs from the README's,
# one per line.  The differences themselves go to standard error.
check_readme() {
    local readme=$1 dir=$2 mutate=$3
    local parts="$dir/parts" tree="$dir/tree" n i entry
    mkdir -p "$parts" "$tree/build" "$dir/home"
    # A README that cannot be taken apart fails as a block of its own.
    if ! n=$(split_readme "$readme" "$parts" "$mutate") || [ "$n" -lt 1 ]; then
        [ -n "$n" ] || echo "README: no marked example found" >&2
        echo "(the-markers)"
        return
    fi
    for entry in "$src"/*; do
        case ${entry##*/} in build*) continue ;; esac
        ln -s "$entry" "$tree/${entry##*/}"
    done
    for entry in names setsso tools nnotes; do
        ln -s "$bin/$entry" "$tree/build/$entry"
    done
    cp "$parts"/files/* "$tree/" 2>/dev/null || true

    # One shell for every command; a mark after each one splits the output.
    {
        echo 'exec 2>&1'
        for ((i = 1; i <= n; i++)); do
            cat "$parts/$i.cmd"
            printf '%s\n' "printf '\\n@@readme-test %d %d\\n' $i \$?"
        done
    } >"$dir/script.sh"
    (cd "$tree" && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$dir/home" \
        LANG=C.UTF-8 SSODIR_NO_BUILD=1 ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS+UBSAN_OPTIONS="$UBSAN_OPTIONS"} bash "$dir/script.sh") >"$dir/output" 2>&1

    local -a lines
    mapfile -t lines <"$dir/output"
    local at=0 status block failed=""
    for ((i = 1; i <= n; i++)); do
        : >"$dir/got"
        status=""
        local -a chunk=()
        while ((at < ${#lines[@]})); do
            if [[ ${lines[at]} =~ ^@@readme-test\ $i\ ([0-9]+)$ ]]; then
                status=${BASH_REMATCH[1]}
                at=$((at + 1))
                break
            fi
            chunk+=("${lines[at]%$'\r'}")
            at=$((at + 1))
        done
        # The mark starts on a line of its own: drop the line end it added.
        if ((${#chunk[@]} > 0)) && [ -z "${chunk[-1]}" ]; then
            unset 'chunk[-1]'
        fi
        ((${#chunk[@]} == 0)) || printf '%s\n' "${chunk[@]}" >"$dir/got"
        block=$(cat "$parts/$i.block")
        if [ -z "$status" ]; then
            echo "$block: \`$(cat "$parts/$i.cmd")\` did not finish; the shell ended" >&2
            failed="$failed $block"
            break
        fi
        if [ "$status" != 0 ]; then
            echo "$block: \`$(cat "$parts/$i.cmd")\` exited $status; it printed:" >&2
            sed 's/^/    /' "$dir/got" >&2
            failed="$failed $block"
        elif ! diff=$(lines_match "$parts/$i.want" "$dir/got"); then
            echo "$block: \`$(cat "$parts/$i.cmd")\` printed other lines than the README shows:" >&2
            echo "$diff" >&2
            failed="$failed $block"
        fi
    done
    tr ' ' '\n' <<<"$failed" | sed '/^$/d' | sort -u
}

# The lines of $1 as one line of words.
words() {
    tr '\n' ' ' <<<"$1" | sed 's/ $//'
}

blocks=$(sed -n 's/^<!-- readme-test: \([^ ]*\) -->$/\1/p' "$src/README.md" | sort -u)
# The two the README cannot do without: the quick start, and a directory
# of one's own.
for needed in quick-start own-directory; do
    if ! grep -qx "$needed" <<<"$blocks"; then
        echo "FAIL: the README has no block marked <!-- readme-test: $needed -->"
        exit 1
    fi
done
failed=$(check_readme "$src/README.md" "$work/readme" none)
if [ -n "$failed" ]; then
    echo "FAIL: the README's examples do not print what it shows (blocks: $(words "$failed"))"
    exit 1
fi
echo "ok: the README's examples print what it shows ($(words "$blocks"))"

for mutate in output command; do
    failed=$(check_readme "$src/README.md" "$work/$mutate" $mutate 2>/dev/null)
    if [ "$failed" != "$blocks" ]; then
        echo "FAIL: with the $mutate of each block changed, only these blocks failed:" \
            "$(words "$failed"); every one of $(words "$blocks") should"
        exit 1
    fi
done
echo "ok: a changed line shown and a changed command are both caught"
