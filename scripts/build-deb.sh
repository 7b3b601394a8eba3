#!/bin/sh
# Builds the Debian package with dpkg-buildpackage in a clean copy of the
# tree, so that the checkout stays as it was:
#   scripts/build-deb.sh [OUTDIR] [dpkg-buildpackage options]
# The .deb (and its dbgsym .ddeb, .buildinfo, .changes, build log) land in
# OUTDIR, build-package/ by default; OUTDIR is emptied first. The copy holds
# the files git tracks, as they are in the working tree (a new file counts
# once it is added).
#
# Reproducible: the time stamps of the package are the last commit's
# (SOURCE_DATE_EPOCH, unless already set), and dpkg-buildflags maps the
# build folder out of the binary (-ffile-prefix-map), so two builds of a
# commit in two folders give the same .deb.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/build-package}"
[ $# -gt 0 ] && shift
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
case "$OUT/" in
  "$ROOT/build-"*|"$ROOT/build/"*) ;;
  "$ROOT/"*) echo "build-deb: $OUT is inside the tree; use a build-* folder or one outside" >&2; exit 2 ;;
esac

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH="$(git -C "$ROOT" log -1 --format=%ct)"
  else
    SOURCE_DATE_EPOCH="$(cd "$ROOT" && dpkg-parsechangelog -STimestamp)"
  fi
fi
export SOURCE_DATE_EPOCH

find "$OUT" -mindepth 1 -delete
SRC="$OUT/extraer"
mkdir "$SRC"
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  # Files deleted but not yet committed are skipped, not errors.
  (cd "$ROOT" && git ls-files -z --cached |
    tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$SRC"
else
  (cd "$ROOT" && tar --exclude='./build' --exclude='./build-*' -cf - .) | tar -xf - -C "$SRC"
fi
# dpkg-deb only lowers later time stamps to SOURCE_DATE_EPOCH: a file
# older than it (an old checkout, an untouched file) would keep its own.
find "$SRC" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

echo "build-deb: dpkg-buildpackage in $SRC (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
status=0
(cd "$SRC" && dpkg-buildpackage -b -us -uc -j2 "$@") > "$OUT/build.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 "$OUT/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed ($status); the whole log is $OUT/build.log" >&2
  exit "$status"
fi
rm -rf "$SRC"
ls "$OUT"/*.deb
