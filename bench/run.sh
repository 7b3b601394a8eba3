#!/bin/sh
# The benchmark in one command:
#   bench/run.sh [--quick] [--reps N] [--only WORKLOAD,...] [--tools TOOL,...]
#   bench/run.sh --callgrind
# Installs the peers (bench/setup.sh), builds build/extraer in Release unless
# EXTRAER_BIN names a binary, builds the workloads once in the cache folder
# (EXTRAER_BENCH_CACHE, default ${XDG_CACHE_HOME:-$HOME/.cache}/extraer-bench)
# and prints the table. The RAR workloads come from ../shared/corpus/rar
# (EXTRAER_RAR_CORPUS) and are skipped when it is absent.
set -eu
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(dirname "$HERE")"
CACHE="${EXTRAER_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/extraer-bench}"
CORPUS="${EXTRAER_RAR_CORPUS:-$ROOT/../shared/corpus/rar}"
export EXTRAER_BENCH_CACHE="$CACHE"

mode=table
quick=
reps=5
pass=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=--quick; reps=3 ;;
    --callgrind) mode=callgrind ;;
    --reps) reps="$2"; shift ;;
    --only|--tools|--markdown) pass="$pass $1 $2"; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

"$HERE/setup.sh"

if [ -n "${EXTRAER_BIN:-}" ]; then
  BIN="$EXTRAER_BIN"
else
  cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build" -j2 --target extraer >/dev/null
  BIN="$ROOT/build/extraer"
fi
case "$(grep '^CMAKE_BUILD_TYPE:' "$(dirname "$BIN")/CMakeCache.txt" 2>/dev/null)" in
  *=Release) ;;
  *) echo "run.sh: warning: $BIN is not a Release build" >&2 ;;
esac
BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"

if [ "$mode" = callgrind ]; then
  WL="$(python3 "$HERE/make_workloads.py" --cache "$CACHE" --corpus "$CORPUS" --callgrind)"
  exec python3 "$HERE/callgrind.py" --workloads "$WL" --extraer "$BIN"
fi
WL="$(python3 "$HERE/make_workloads.py" --cache "$CACHE" --corpus "$CORPUS" $quick)"
# shellcheck disable=SC2086
exec python3 "$HERE/bench.py" --workloads "$WL" --extraer "$BIN" --reps "$reps" $pass
