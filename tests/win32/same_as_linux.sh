#!/usr/bin/env bash
# names.exe and setsso.exe under Wine against the real nnotes.dll, and the
# Linux names and setsso, on the same directory: every message, exit code
# and cache byte must be the same.
#   tests/win32/same_as_linux.sh LINUX_BUILD WIN32_BUILD
# The directory is made once with the Linux dirctl; names runs on it from
# both platforms, setsso on two copies of it, which must end up holding the
# same notes.  Messages on standard error are text streams, so Windows ends
# their lines in CR LF: they are compared with LF.  The program's own path,
# which the usage line shows, is replaced by PROGRAM.  KEEP_WORK=1 keeps
# the runs' files in their temporary folder for a look.
set -u
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$win/nnotes"
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
passed=0
failed=0

winpath() { # a Unix path as Wine's drive Z: names it
    printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

# run PLATFORM DATA OUT PROGRAM ARGS...: the exit code, standard output and
# standard error of one run, in OUT.{code,out,err}.  Wine shows the program's
# path as Windows does (Z:\...).
run() {
    local platform=$1 data=$2 out=$3 program=$4
    shift 4
    if [ "$platform" = linux ]; then
        NNOTES_DATA="$data" "$program" "$@" >"$out.out" 2>"$out.err" </dev/null
        echo $? >"$out.code"
    else
        NNOTES_DATA="$(winpath "$data")" wine "$program" "$@" >"$out.out" 2>"$out.err" </dev/null
        echo $? >"$out.code"
        sed -i 's/\r$//' "$out.out" "$out.err"
        local shown
        shown=$(winpath "$program")
        sed -i "s|${shown//\\/\\\\}|PROGRAM|g" "$out.out" "$out.err"
    fi
    sed -i "s|$program|PROGRAM|g" "$out.out" "$out.err"
}

same() { # same WHAT FILE_A FILE_B
    if cmp -s "$2" "$3"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "DIFFERENT: $1" >&2
        diff <(od -c "$2") <(od -c "$3") | head -20 >&2
    fi
}

# compare NAME TOOL ARGS...: the tool on both platforms with the same
# arguments; a cache argument "CACHE" becomes a file of each run's own.
compare() {
    local name=$1 tool=$2 lx=() wn=()
    shift 2
    for a in "$@"; do
        if [ "$a" = CACHE ]; then
            lx+=("$work/$name.linux.cache")
            wn+=("$(winpath "$work/$name.win.cache")")
        else
            lx+=("$a")
            wn+=("$a")
        fi
    done
    run linux "$data_linux" "$work/$name.linux" "$linux/$tool/$tool" "${lx[@]}"
    run win "$data_win" "$work/$name.win" "$win/$tool/$tool.exe" "${wn[@]}"
    for part in code out err; do
        same "$name: $part" "$work/$name.linux.$part" "$work/$name.win.$part"
    done
    if [ -e "$work/$name.linux.cache" ] || [ -e "$work/$name.win.cache" ]; then
        same "$name: cache bytes" "$work/$name.linux.cache" "$work/$name.win.cache"
    fi
}

data_linux="$work/data-linux"
mkdir "$data_linux"
bash "$here/examples/load-sample.sh" "$data_linux" "$linux" >/dev/null
NNOTES_DATA="$data_linux" "$linux/tools/dirctl" create "Beta/Acme" empty.nsf >/dev/null
data_win="$data_linux" # names reads the very same directory

compare names-cache names "Alpha/Acme" CACHE
compare names-empty names "Beta/Acme" CACHE
compare names-no-server names "Nowhere/Acme" CACHE
compare names-usage names
compare names-extra names "Alpha/Acme" CACHE extra
compare names-unwritable names "Alpha/Acme" /nonexistent/folder/cache

# setsso writes: each platform on a copy of its own.
data_win="$work/data-win"
cp -a "$data_linux" "$data_win"
compare setsso-set setsso "Alpha/Acme" 2 "John Q Public/Acme"
compare setsso-empty setsso "Alpha/Acme" 3 ""
compare setsso-missing-note setsso "Alpha/Acme" 2000000000 x
compare setsso-no-server setsso "Nowhere/Acme" 2 x
compare setsso-bad-id setsso "Alpha/Acme" 12x x
compare setsso-usage setsso "Alpha/Acme"
NNOTES_DATA="$data_linux" "$linux/tools/dirctl" export "Alpha/Acme" names.nsf >"$work/linux.csv"
NNOTES_DATA="$data_win" "$linux/tools/dirctl" export "Alpha/Acme" names.nsf >"$work/win.csv"
same "setsso: the notes stored" "$work/linux.csv" "$work/win.csv"
compare names-after-setsso names "Alpha/Acme" CACHE

echo "same_as_linux: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
