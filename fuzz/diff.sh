#!/bin/sh
# Differential fuzzing against the official RAR decoder for SECONDS:
#
#   fuzz/diff.sh SECONDS [diff_fuzzer options, e.g. --seed N]
#
# Installs node and the pinned node-unrar-js (fuzz/diff/setup.sh), builds
# diff_fuzzer in the release build folder (build/, or $DIFF_BUILD), runs it
# and prints its figures. Divergent archives and their shrunk reproducers go
# to $DIFF_FINDINGS (default: diff-findings in the build folder).
# EXTRAER_DIFF_STRICT chooses the divergences that fail the run (see
# fuzz/README.md); unset, none does.
set -eu
seconds=${1:?usage: diff.sh SECONDS [options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${DIFF_BUILD:-$src/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
findings=${DIFF_FINDINGS:-$build/diff-findings}

modules=$("$here/diff/setup.sh")
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$src" && cmake --preset release -B "$build" >/dev/null)
fi
cmake --build "$build" -j2 --target diff_fuzzer >/dev/null
mkdir -p "$findings"
echo "diff: node $(node --version), node-unrar-js $(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' \
  "$modules/node-unrar-js/package.json"), findings in $findings"
exec nice -n 10 "$build/fuzz/diff_fuzzer" --oracle "$modules" --seconds "$seconds" --findings "$findings" "$@"
