#!/bin/sh
# The benchmark in one command:
#   bench/run.sh [--quick] [--reps N] [--only WORKLOAD,...] [--tools TOOL,...]
#   bench/run.sh --callgrind
#   bench/run.sh --micro [Google Benchmark flags]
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
    --micro) mode=micro; shift; break ;;
    --reps) reps="$2"; shift ;;
    --only|--tools|--markdown) pass="$pass $1 $2"; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

"$HERE/setup.sh"

if [ "$mode" = micro ]; then
  "$ROOT/scripts/setup.sh"  # Google Benchmark
  # Its own build folder, so that the main build keeps its options.
  MB="${EXTRAER_MICRO_BUILD:-$ROOT/build-micro}"
  cmake -S "$ROOT" -B "$MB" -DCMAKE_BUILD_TYPE=Release -DEXTRAER_BUILD_TESTS=OFF \
    -DEXTRAER_BUILD_BENCH=ON >/dev/null
  cmake --build "$MB" -j2 --target extraer_micro >/dev/null
  WL="$(python3 "$HERE/make_workloads.py" --cache "$CACHE" --corpus "$CORPUS" --callgrind)"
  W="$(dirname "$WL")/workloads"
  export EXTRAER_BENCH_ZIP="$W/zip/small.zip"
  [ -f "$W/rar5/sc_Rar.issue1050.rar" ] && export EXTRAER_BENCH_RAR5="$W/rar5/sc_Rar.issue1050.rar"
  [ -f "$W/rar4-filters/sc_Rar.Audio_program.rar" ] &&
    export EXTRAER_BENCH_RAR4="$W/rar4-filters/sc_Rar.Audio_program.rar"
  exec "$MB/bench/extraer_micro" "$@"
fi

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
# The test encoder that writes rar4-ppmd-text's RAR archives, from the same
# build folder as the binary (tests on); without it that workload is skipped.
BUILD_DIR="$(dirname "$BIN")"
[ -f "$BUILD_DIR/CMakeCache.txt" ] &&
  cmake --build "$BUILD_DIR" -j2 --target make_ppmd_rar >/dev/null 2>&1 || true
WL="$(python3 "$HERE/make_workloads.py" --cache "$CACHE" --corpus "$CORPUS" $quick \
  --make-ppmd-rar "$BUILD_DIR/tests/make_ppmd_rar")"
# shellcheck disable=SC2086
# EXTRAER_BASELINE_BIN: an earlier build, measured in the same run (row extraer-base).
set -- --workloads "$WL" --extraer "$BIN" --reps "$reps"
[ -n "${EXTRAER_BASELINE_BIN:-}" ] && set -- "$@" --baseline "$EXTRAER_BASELINE_BIN"
# shellcheck disable=SC2086
exec python3 "$HERE/bench.py" "$@" $pass
