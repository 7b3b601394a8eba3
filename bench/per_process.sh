#!/bin/sh
# One archive per process: times extraer (started in a run folder whose
# .env names a folder holding just that archive) against `bsdtar -xf` on
# the first copy of each RAR workload's archive, with hyperfine, into a
# fresh output folder every run. Needs the workloads of bench/run.sh.
#   bench/per_process.sh            EXTRAER_BIN=... to pick the binary
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${EXTRAER_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/extraer-bench}
W=$CACHE/full/workloads
"$HERE/setup.sh"
BIN=$(realpath "${EXTRAER_BIN:-$HERE/../build/extraer}")
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
for pair in rar5-lz:00-sc_Rar.issue1050.rar \
            rar4-lz:00-la_test_read_format_rar_binary_data.rar \
            rar4-filters:00-sc_Rar.Audio_program.rar \
            rar4-ppmd-small:00-la_test_read_format_rar_compress_best.rar; do
  name=${pair%%:*}
  arc=${pair#*:}
  if [ ! -f "$W/$name/$arc" ]; then
    echo "per_process: $W/$name/$arc missing (run bench/run.sh first)" >&2
    continue
  fi
  rm -rf "$T/src" "$T/run" "$T/out"
  mkdir -p "$T/src" "$T/run"
  cp "$W/$name/$arc" "$T/src/"
  printf 'RAR_FOLDER=%s\nOUTPUT_DIR=%s\n' "$T/src" "$T/out" > "$T/run/.env"
  # The folders this copy's entries need before they come (see make_workloads.py).
  dirs=$(python3 -c "import json,sys; print(' '.join(d for d in json.load(open(sys.argv[1]))['premade_dirs'] if d.startswith('00')))" "$W/$name.json")
  prep="rm -rf $T/out; mkdir -p $T/out"
  for d in $dirs; do prep="$prep $T/out/$d"; done
  echo "== $name ($arc)"
  (cd "$T/run" && hyperfine -N -w 3 -r 40 --prepare "sh -c '$prep'" \
     "$BIN" "bsdtar -xf $T/src/$arc -C $T/out")
done
