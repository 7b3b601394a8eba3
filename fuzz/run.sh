#!/bin/sh
# Builds one harness with clang (libFuzzer, ASan, UBSan) in the fuzz preset's
# folder (build-fuzz in the project), or $FUZZ_BUILD, and runs it for the
# given time over its seeds:
#
#   fuzz/run.sh TARGET SECONDS      TARGET: rar_reader rar_unpack zip_reader env_parse path extract
#
# The working corpus and crash inputs stay in the build folder. When the
# conformance corpus (../shared/corpus) is there, its archives seed the RAR,
# ZIP and whole-extraction harnesses too (locally only: they are never copied
# into the tree).
# Prints executions, coverage, features and crashes at the end.
set -eu
target=${1:?usage: run.sh TARGET SECONDS}
seconds=${2:?usage: run.sh TARGET SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${FUZZ_BUILD:-$src/build-fuzz}
# Absolute: a harness may change its working folder (the path harness works
# in an empty temporary one), and libFuzzer writes new inputs by these paths.
case $build in /*) ;; *) build=$PWD/$build ;; esac
shared=${SHARED_CORPUS:-$src/../shared/corpus}

if [ ! -f "$build/CMakeCache.txt" ]; then
  # The preset's settings, in whichever folder was asked for.
  (cd "$src" && cmake --preset fuzz -B "$build" >/dev/null)
fi
nice -n 10 cmake --build "$build" -j2 --target "${target}_fuzzer" >/dev/null

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
logs=$build/logs
mkdir -p "$corpus" "$artifacts" "$logs"
extra=""
case $target in
  rar_reader|zip_reader)
    kind=${target%_reader}
    prepared=$build/shared-seeds/$target
    if [ -d "$shared/$kind" ] && [ ! -d "$prepared" ]; then
      # The harness reads a control byte first; 0 = empty password.
      mkdir -p "$prepared"
      for f in "$shared/$kind"/*; do
        [ -f "$f" ] || continue
        case $f in *.json|*.md) continue ;; esac
        { printf '\000'; cat "$f"; } >"$prepared/$(basename "$f")"
      done
    fi
    [ -d "$prepared" ] && extra=$prepared
    maxlen=131072 ;;
  extract)
    # Control byte bit 0: ZIP. Long enough for names of the longest kind a
    # ZIP header holds (65,535 bytes) and for deep and many-entry archives.
    prepared=$build/shared-seeds/$target
    if [ -d "$shared" ] && [ ! -d "$prepared" ]; then
      mkdir -p "$prepared"
      for kind in rar zip; do
        [ -d "$shared/$kind" ] || continue
        control='\000'
        [ $kind = zip ] && control='\001'
        for f in "$shared/$kind"/*; do
          [ -f "$f" ] || continue
          case $f in *.json|*.md) continue ;; esac
          { printf "$control"; cat "$f"; } >"$prepared/$kind-$(basename "$f")"
        done
      done
    fi
    [ -d "$prepared" ] && extra=$prepared
    maxlen=262144 ;;
  rar_unpack) maxlen=32768 ;;
  *) maxlen=4096 ;;
esac

# Allocations above 64 MiB fail instead of being made: a header may ask for a
# 256 MiB PPMd model or a 4 GiB dictionary, which the readers must turn into a
# clean failure, and the sanitizer would otherwise spend most of each run
# clearing such blocks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=64}

log=$logs/$target-$(date -u +%Y%m%dT%H%M%S).log
before=$(ls "$artifacts" | wc -l)
started=$logs/.started-$target
touch "$started"
set +e
nice -n 10 "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=$maxlen -timeout=30 \
  -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$corpus" "$here/seeds/$target" $extra >"$log" 2>&1
status=$?
# A unit that libFuzzer found slow (over 10 s) but that replays quickly was a
# stall of the machine, not of the code: a shared virtual machine can stop a
# process for seconds. It is moved aside with a note instead of counted; one
# that is slow again stays, and fails the run.
for f in $(find "$artifacts" -name 'slow-unit-*' -newer "$started"); do
  if timeout 10 "$build/fuzz/${target}_fuzzer" -runs=1 "$f" >/dev/null 2>&1; then
    mkdir -p "$build/stalls/$target"
    mv "$f" "$build/stalls/$target/"
    echo "stall:     $(basename "$f") replays in under 10 s: moved to $build/stalls/$target"
  fi
done
set -e
after=$(ls "$artifacts" | wc -l)
last=$(grep -E '^#[0-9]+' "$log" | tail -1)
echo "target:    $target ($seconds s, exit $status)"
echo "last:      $last"
echo "execs:     $(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
echo "cov:       $(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')  ft: $(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')  corpus: $(ls "$corpus" | wc -l) files"
echo "crashes:   $((after - before)) new in $artifacts"
echo "log:       $log"
grep -E '^(==[0-9]+== ?ERROR|SUMMARY|.*runtime error|write outside|work over budget|harness:)' "$log" | head -5 || true
