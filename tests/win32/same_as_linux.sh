#!/usr/bin/env bash
# names.exe, setsso.exe and dirctl.exe under Wine against the real
# nnotes.dll, and the Linux programs, on the same directory: every message,
# exit code and cache byte must be the same, and every byte dirctl writes to
# standard output or a CSV file.
#   tests/win32/same_as_linux.sh LINUX_BUILD WIN32_BUILD
# Under scripts/pg.sh run (SSODIR_PG_URI set) the same again on databases
# of that PostgreSQL server, through nnotes-postgres.dll.
# The directory is made once with the Linux dirctl; names runs on it from
# both platforms, setsso on two copies of it, which must end up holding the
# same notes.  Messages on standard error are text streams, so Windows ends
# their lines in CR LF: they are compared with LF.  The program's own path,
# which the usage line shows, is replaced by PROGRAM.  KEEP_WORK=1 keeps
# the runs' files in their temporary folder for a look.
#
# The data folders, the cache files and some servers, SSO names and values
# have letters outside ASCII (Latin-1, Polish, CJK), and Wine runs in the
# code page of a Western European Windows (1252, LANG=de_DE.UTF-8), so
# that only the programs' manifest makes them UTF-8.
set -u
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$win/nnotes" LANG=de_DE.UTF-8
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
passed=0
failed=0

winpath() { # a Unix path as Wine's drive Z: names it
    printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

windata() { # a data location as Windows gives it: a folder on Z:, a URI as it is
    case $1 in
    postgresql://*) printf '%s' "$1" ;;
    *) winpath "$1" ;;
    esac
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
        NNOTES_DATA="$(windata "$data")" wine "$program" "$@" >"$out.out" 2>"$out.err" </dev/null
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
            lx+=("$work/$name.linux.Łódź 日本.cache")
            wn+=("$(winpath "$work/$name.win.Łódź 日本.cache")")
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
    if [ -e "$work/$name.linux.Łódź 日本.cache" ] || [ -e "$work/$name.win.Łódź 日本.cache" ]; then
        same "$name: cache bytes" "$work/$name.linux.Łódź 日本.cache" "$work/$name.win.Łódź 日本.cache"
    fi
}

data_linux="$work/data-Zoë-東京"
mkdir "$data_linux"
bash "$here/examples/load-sample.sh" "$data_linux" "$linux" >/dev/null
NNOTES_DATA="$data_linux" "$linux/tools/dirctl" create "Beta/Acme" empty.nsf >/dev/null
# Servers outside ASCII, and one whose name a best-fit conversion of Łódź
# would give.
printf 'Form,FirstName,LastName\nPerson,Łukasz,Müller\nPerson,小明,王\nPerson,Zoë,Brontë\n' >"$work/utf8.csv"
for server in "Zürich/Acme" "Łódź/Acme" "東京/Acme" "Lodz/Acme"; do
    { NNOTES_DATA="$data_linux" "$linux/tools/dirctl" create "$server" names.nsf &&
        NNOTES_DATA="$data_linux" "$linux/tools/dirctl" import "$server" names.nsf "$work/utf8.csv"; } \
        >/dev/null 2>"$work/setup.err" || cat "$work/setup.err" >&2
done
NNOTES_DATA="$data_linux" "$linux/tools/dirctl" set "Lodz/Acme" names.nsf 1 LastName "look-alike" >/dev/null
data_win="$data_linux" # names reads the very same directory

compare names-cache names "Alpha/Acme" CACHE
compare names-empty names "Beta/Acme" CACHE
compare names-no-server names "Nowhere/Acme" CACHE
compare names-usage names
compare names-extra names "Alpha/Acme" CACHE extra
compare names-unwritable names "Alpha/Acme" /nonexistent/folder/cache
compare names-latin1 names "Zürich/Acme" CACHE
compare names-polish names "Łódź/Acme" CACHE
compare names-cjk names "東京/Acme" CACHE
compare names-unknown-non-ascii names "Kraków/Acme" CACHE

# setsso writes: each platform on a copy of its own.
data_win="$work/data-win"
cp -a "$data_linux" "$data_win"
compare setsso-set setsso "Alpha/Acme" 2 "John Q Public/Acme"
compare setsso-empty setsso "Alpha/Acme" 3 ""
compare setsso-missing-note setsso "Alpha/Acme" 2000000000 x
compare setsso-no-server setsso "Nowhere/Acme" 2 x
compare setsso-bad-id setsso "Alpha/Acme" 12x x
compare setsso-usage setsso "Alpha/Acme"
compare setsso-full-width-id setsso "Alpha/Acme" "１２" x
compare setsso-latin1 setsso "Zürich/Acme" 1 "CN=Peter Müller/O=Acme"
compare setsso-polish setsso "Łódź/Acme" 1 "CN=Łukasz Żółć/O=Acme"
compare setsso-cjk setsso "東京/Acme" 2 "CN=王小明/O=Acme"
for server in "Alpha/Acme" "Zürich/Acme" "Łódź/Acme" "東京/Acme" "Lodz/Acme"; do
    NNOTES_DATA="$data_linux" "$linux/tools/dirctl" export "$server" names.nsf >"$work/linux.csv"
    NNOTES_DATA="$data_win" "$linux/tools/dirctl" export "$server" names.nsf >"$work/win.csv"
    same "setsso: the notes stored on $server" "$work/linux.csv" "$work/win.csv"
done
compare names-after-setsso names "Alpha/Acme" CACHE

# dirctl: each platform on a copy of its own, in the work folder, so that
# file names are the same relative ones.  Standard output and the CSV files
# are binary on both, so compared byte for byte; in the messages the data
# folder is DATA, with / between the names.  Standard input is $input.
input=/dev/null
run_dirctl() { # run_dirctl PLATFORM DATA OUT ARGS...
    local platform=$1 data=$2 out=$3
    shift 3
    if [ "$platform" = linux ]; then
        (cd "$work" && NNOTES_DATA="$data" "$linux/tools/dirctl" "$@" >"$out.out" 2>"$out.err" <"$input")
        echo $? >"$out.code"
        sed -i "s|$data|DATA|g" "$out.err"
    else
        (cd "$work" &&
            NNOTES_DATA="$(windata "$data")" wine "$win/tools/dirctl.exe" "$@" >"$out.out" 2>"$out.err" <"$input")
        echo $? >"$out.code"
        local shown
        shown=$(windata "$data")
        sed -i -e 's/\r$//' -e "s|${shown//\\/\\\\}|DATA|g" -e '/DATA/s|\\|/|g' "$out.err"
    fi
}

# compare_dirctl NAME ARGS...: a CSV argument "OUTFILE" becomes a file of
# each run's own, compared too.
compare_dirctl() {
    local name=$1 lx=() wn=()
    shift
    for a in "$@"; do
        if [ "$a" = OUTFILE ]; then
            lx+=("$name.linux.csv")
            wn+=("$name.win.csv")
        else
            lx+=("$a")
            wn+=("$a")
        fi
    done
    run_dirctl linux "$data_linux" "$work/$name.linux" "${lx[@]}"
    run_dirctl win "$data_win" "$work/$name.win" "${wn[@]}"
    # The two copies were written at other times.
    sed -i 's/^Modified\t[0-9: .-]* UTC/Modified\tTIME/' "$work/$name.linux.out" "$work/$name.win.out"
    for part in code out err; do
        same "$name: $part" "$work/$name.linux.$part" "$work/$name.win.$part"
    done
    if [ -e "$work/$name.linux.csv" ] || [ -e "$work/$name.win.csv" ]; then
        same "$name: file bytes" "$work/$name.linux.csv" "$work/$name.win.csv"
    fi
}

data_linux="$work/dirctl-linux-Zoë"
data_win="$work/dirctl-win-Zoë"
mkdir "$data_linux" "$data_win"
# LF and CR LF line ends, a byte order mark, quoted commas, quotes and line
# ends, an empty text and an absent item, a note of another class.
printf '\357\273\277$Class,Form,FirstName,LastName,ShortName,Note\r\n' >"$work/people.csv"
printf ',Person,Ann,Lee,alee,"a, b"\n' >>"$work/people.csv"
printf ',Person,"Bo ""B""",Ng,bng,"two\r\nlines"\r\n' >>"$work/people.csv"
printf ',Group,,,staff,""\n' >>"$work/people.csv"
printf '8,,,,,view\n' >>"$work/people.csv"
# Read from standard input: a CR LF inside quotes and a Ctrl+Z, which would
# end a Windows text stream.
printf 'Form,FirstName,LastName,ShortName,Note\nPerson,Ann,Lea,alee,"in\r\nput"\n' >"$work/update.csv"
printf 'Person,Cy,Oh,coh,\032\n' >>"$work/update.csv"
printf '\377\376F\000o\000' >"$work/utf16.csv"
compare_dirctl dirctl-create create "Alpha/Acme" names.nsf
compare_dirctl dirctl-create-other create "Beta/Acme" other.nsf
compare_dirctl dirctl-import import "Alpha/Acme" names.nsf people.csv
compare_dirctl dirctl-create-non-ascii create "Zürich/Acme" names.nsf
compare_dirctl dirctl-import-non-ascii import "Zürich/Acme" names.nsf utf8.csv
compare_dirctl dirctl-set-non-ascii set "Zürich/Acme" names.nsf 2 SSOName "CN=王小明/O=Acme"
compare_dirctl dirctl-get-non-ascii get "Zürich/Acme" names.nsf 2 SSOName
compare_dirctl dirctl-list-non-ascii list "Zürich/Acme" names.nsf
input="$work/update.csv"
compare_dirctl dirctl-import-key-stdin import --key ShortName "Alpha/Acme" names.nsf -
input=/dev/null
compare_dirctl dirctl-import-check import --check "Alpha/Acme" names.nsf update.csv
compare_dirctl dirctl-import-utf16 import "Alpha/Acme" names.nsf utf16.csv
compare_dirctl dirctl-import-missing import "Alpha/Acme" names.nsf nonexistent.csv
compare_dirctl dirctl-list list "Alpha/Acme" names.nsf
compare_dirctl dirctl-show show "Alpha/Acme" names.nsf 2
compare_dirctl dirctl-get get "Alpha/Acme" names.nsf 3 Note
compare_dirctl dirctl-get-missing get "Alpha/Acme" names.nsf 3 NoSuchItem
compare_dirctl dirctl-set set "Alpha/Acme" names.nsf 1 Title "set on both"
compare_dirctl dirctl-unset unset "Alpha/Acme" names.nsf 2 Note
compare_dirctl dirctl-delete delete "Alpha/Acme" names.nsf 4
compare_dirctl dirctl-export-stdout export "Alpha/Acme" names.nsf
compare_dirctl dirctl-export-file export "Alpha/Acme" names.nsf OUTFILE
compare_dirctl dirctl-servers servers
compare_dirctl dirctl-databases databases "Alpha/Acme"
compare_dirctl dirctl-no-server list "Nowhere/Acme" names.nsf
compare_dirctl dirctl-no-database list "Alpha/Acme" nothere.nsf
compare_dirctl dirctl-drop-unasked drop "Beta/Acme" other.nsf
compare_dirctl dirctl-drop drop --yes "Beta/Acme" other.nsf
compare_dirctl dirctl-servers-after-drop servers

# Each platform's tools on the folder the other's dirctl made: the same
# cache, and the same notes after the other's setsso.
cross() { # cross NAME PLATFORM-OF-THE-TOOLS FOLDER
    local name=$1 platform=$2 folder=$3
    if [ "$platform" = linux ]; then
        run linux "$folder" "$work/$name" "$linux/names/names" "Zürich/Acme" "$work/$name.cache"
        run linux "$folder" "$work/$name.sso" "$linux/setsso/setsso" "Zürich/Acme" 1 "CN=Zoë/O=Łódź"
    else
        run win "$folder" "$work/$name" "$win/names/names.exe" "Zürich/Acme" "$(winpath "$work/$name.cache")"
        run win "$folder" "$work/$name.sso" "$win/setsso/setsso.exe" "Zürich/Acme" 1 "CN=Zoë/O=Łódź"
    fi
    NNOTES_DATA="$folder" "$linux/tools/dirctl" export "Zürich/Acme" names.nsf >"$work/$name.csv"
}
cross linux-on-win linux "$data_win"
cross win-on-linux win "$data_linux"
for part in code err cache sso.code sso.err csv; do
    same "the other platform's folder: $part" "$work/linux-on-win.$part" "$work/win-on-linux.$part"
done

# The same on a directory on a PostgreSQL server, the one that
# scripts/pg.sh run starts: names and dirctl's reads on one database from
# both platforms, setsso and dirctl's writes each on a database of its own,
# loaded alike.
if [ -n "${SSODIR_PG_URI:-}" ]; then
    server_db() { # a fresh database on the server: its URI
        /usr/lib/postgresql/15/bin/psql -X -q -d "$SSODIR_PG_URI" -c "CREATE DATABASE $1" >/dev/null
        printf '%s/%s' "${SSODIR_PG_URI%/*}" "$1"
    }
    load_server() { # the sample directory and the servers outside ASCII
        bash "$here/examples/load-sample.sh" "$1" "$linux" >/dev/null 2>"$work/setup.err" ||
            cat "$work/setup.err" >&2
        for server in "Beta/Acme" "Zürich/Acme" "東京/Acme"; do
            { NNOTES_DATA="$1" "$linux/tools/dirctl" create "$server" names.nsf &&
                NNOTES_DATA="$1" "$linux/tools/dirctl" import "$server" names.nsf "$work/utf8.csv"; } \
                >/dev/null 2>"$work/setup.err" || cat "$work/setup.err" >&2
        done
    }
    data_linux=$(server_db same_names)
    load_server "$data_linux"
    data_win="$data_linux"
    compare server-names-cache names "Alpha/Acme" CACHE
    compare server-names-no-server names "Nowhere/Acme" CACHE
    compare server-names-latin1 names "Zürich/Acme" CACHE
    compare server-names-cjk names "東京/Acme" CACHE
    compare server-names-unknown-non-ascii names "Kraków/Acme" CACHE
    compare_dirctl server-dirctl-list list "Alpha/Acme" names.nsf
    compare_dirctl server-dirctl-show show "Alpha/Acme" names.nsf 2
    compare_dirctl server-dirctl-export export "東京/Acme" names.nsf OUTFILE
    compare_dirctl server-dirctl-servers servers
    compare_dirctl server-dirctl-databases databases "Zürich/Acme"
    compare_dirctl server-dirctl-no-database list "Alpha/Acme" nothere.nsf

    data_linux=$(server_db same_writes_linux)
    data_win=$(server_db same_writes_win)
    load_server "$data_linux"
    load_server "$data_win"
    compare server-setsso-set setsso "Alpha/Acme" 2 "John Q Public/Acme"
    compare server-setsso-empty setsso "Alpha/Acme" 3 ""
    compare server-setsso-missing-note setsso "Alpha/Acme" 2000000000 x
    compare server-setsso-cjk setsso "東京/Acme" 2 "CN=王小明/O=Acme"
    compare server-setsso-latin1 setsso "Zürich/Acme" 1 "CN=Peter Müller/O=Acme"
    compare_dirctl server-dirctl-create create "Gamma/Acme" names.nsf
    compare_dirctl server-dirctl-import import "Gamma/Acme" names.nsf people.csv
    compare_dirctl server-dirctl-set set "Zürich/Acme" names.nsf 2 Title "Łódź 東京"
    compare_dirctl server-dirctl-delete delete "Alpha/Acme" names.nsf 4
    compare_dirctl server-dirctl-drop drop --yes "Beta/Acme" names.nsf
    for server in "Alpha/Acme" "Zürich/Acme" "東京/Acme" "Gamma/Acme"; do
        NNOTES_DATA="$data_linux" "$linux/tools/dirctl" export "$server" names.nsf >"$work/linux.csv"
        NNOTES_DATA="$data_win" "$linux/tools/dirctl" export "$server" names.nsf >"$work/win.csv"
        same "server: the notes stored on $server" "$work/linux.csv" "$work/win.csv"
    done
    compare_dirctl server-dirctl-servers-after servers
else
    echo "same_as_linux: no PostgreSQL test server (scripts/pg.sh run): the server location SKIPPED" >&2
fi

echo "same_as_linux: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
