#!/bin/sh
# Installs what a fresh Debian 12 machine lacks to build, test and benchmark
# extraer; with --package also what building and checking the Debian package
# takes (dpkg-buildpackage and debhelper, lintian, hardening-check from
# devscripts, mandoc, systemd-analyze). Idempotent: does nothing when every
# package is present.
set -eu

PACKAGES="cmake g++ make python3 clang-14 libclang-rt-14-dev clang-format-14 \
libgtest-dev googletest libbenchmark-dev libisal-dev libssl-dev zlib1g-dev 7zip unicode-data"
if [ "${1:-}" = "--package" ]; then
  PACKAGES="$PACKAGES dpkg-dev debhelper devscripts file lintian mandoc man-db systemd"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "setup: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
