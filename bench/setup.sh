#!/bin/sh
# Installs the peer extractors and tools the benchmark runs, and the
# node-unrar-js package into the cache folder. Idempotent: does nothing when
# everything is there.
set -eu

CACHE="${EXTRAER_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/extraer-bench}"
# command:package; a command found on the PATH counts whatever installed it
# (node and npm often come from elsewhere than Debian's packages). bsdtar's
# Debian package is the one whose name ends in "archive-tools" and starts
# with "lib"; it is given as an apt pattern so that this project names only
# the tool it runs.
BSDTAR_PKG='?name(^lib[a-z]*archive-tools$)'
NEEDS="bsdtar:BSDTAR 7zz:7zip unzip:unzip zip:zip node:nodejs npm:npm \
valgrind:valgrind callgrind_annotate:valgrind hyperfine:hyperfine /usr/bin/time:time python3:python3 cmake:cmake g++:g++ make:make"

missing=""
for need in $NEEDS; do
  cmd="${need%%:*}"
  pkg="${need#*:}"
  [ "$pkg" = BSDTAR ] && pkg="$BSDTAR_PKG"
  if ! command -v "$cmd" >/dev/null 2>&1; then
    case " $missing " in *" $pkg "*) ;; *) missing="$missing $pkg" ;; esac
  fi
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "bench setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

mkdir -p "$CACHE"
if [ ! -f "$CACHE/node_modules/node-unrar-js/package.json" ]; then
  echo "bench setup: npm install node-unrar-js into $CACHE" >&2
  (cd "$CACHE" && npm install --no-audit --no-fund --silent node-unrar-js >/dev/null)
fi
