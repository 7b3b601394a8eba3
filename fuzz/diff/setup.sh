#!/bin/sh
# Installs what the differential harness runs: node and npm from Debian's
# packages when no node is on the PATH, and node-unrar-js at the version
# fuzz/diff/package.json pins, into a cache folder outside the tree. Prints
# that folder's node_modules. Idempotent: installs nothing when both are there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache=${EXTRAER_DIFF_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/extraer-diff}

missing=""
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "diff setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

want=$(sed -n 's/.*"node-unrar-js": *"\([^"]*\)".*/\1/p' "$here/package.json")
have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$cache/node_modules/node-unrar-js/package.json" 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  echo "diff setup: npm install node-unrar-js $want into $cache" >&2
  mkdir -p "$cache"
  cp "$here/package.json" "$cache/package.json"
  (cd "$cache" && npm install --no-audit --no-fund --no-package-lock --silent >/dev/null)
fi
echo "$cache/node_modules"
