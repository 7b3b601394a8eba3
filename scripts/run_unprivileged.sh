#!/bin/sh
# Runs the tests that root cannot run (root reads a file whatever its mode,
# so they skip themselves under root) as the unprivileged user `nobody`, with
# a temporary folder of its own. CI runs as root, so without this they would
# never run there; run as anyone else, ctest has run them already.
#
#   scripts/run_unprivileged.sh BUILD_DIR
#
# Fails when a selected test fails, skips, or is not found: a renamed test
# must be renamed here too, not silently left out.
set -eu
build=${1:?usage: run_unprivileged.sh BUILD_DIR}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ "$(id -u)" -ne 0 ]; then
  echo "unprivileged tests: not root, ctest has run them"
  exit 0
fi

# One test a line: its binary (under BUILD_DIR/tests) and its full name.
tests="e2e_tests BatchTest.UnreadableArchiveFailsAtOpen
envfile_tests LoadEnvFileTest.UnreadableFile"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chown nobody "$tmp"
status=0
echo "$tests" | while read -r binary filter; do
  log=$tmp/$binary.log
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env HOME="$tmp" TMPDIR="$tmp" "$build/tests/$binary" --gtest_filter="$filter" >"$log" 2>&1 ||
    grep -q '^\[  SKIPPED \]' "$log" ||
    ! grep -q '^\[  PASSED  \] 1 test\.$' "$log"; then
    cat "$log" >&2
    echo "unprivileged tests: $binary $filter did not pass as nobody" >&2
    exit 1
  fi
  echo "unprivileged tests: $binary $filter passed as nobody"
done || status=1
exit $status
