#!/usr/bin/env bash
# Builds the tools and the directory engine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/setup.sh"
ssodir_build "$top/build"
echo "Built: build/names/names, build/setsso/setsso, build/nnotes/libnnotes.so"
