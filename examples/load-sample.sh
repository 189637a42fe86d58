#!/usr/bin/env bash
# Creates server "Alpha/Acme" with its directory database "names.nsf" in
# DATA_DIR and imports the sample directory into it.
#   examples/load-sample.sh DATA_DIR BUILD_DIR
# Afterwards: NNOTES_DATA=DATA_DIR BUILD_DIR/tools/dirctl list Alpha/Acme names.nsf
set -eu
if [ $# -ne 2 ]; then
    echo "usage: load-sample.sh DATA_DIR BUILD_DIR" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
dirctl=$2/tools/dirctl
export NNOTES_DATA=$1
"$dirctl" create "Alpha/Acme" names.nsf
"$dirctl" import "Alpha/Acme" names.nsf "$here/sample-directory.csv"
