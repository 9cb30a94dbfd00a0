#!/usr/bin/env bash
# Builds the Debian package from this tree and prints its path.
#
#   bash scripts/package.sh [OUTPUT_DIR]    (default: build-deb/)
#
# The tree is copied to OUTPUT_DIR/src first, so the build leaves the sources
# as they were; the .deb lands in OUTPUT_DIR.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$repo/build-deb}")
"$repo/scripts/install-deps.sh" dpkg-dev debhelper cmake g++ make libasio-dev

rm -rf "$out/src"
mkdir -p "$out/src"
tar -C "$repo" --exclude='./build*' --exclude=./.git --exclude=./bench/out \
  --exclude=node_modules --exclude=./tests/browser/artefacts -cf - . | tar -C "$out/src" -xf -
rm -f "$out"/servedir_*
(cd "$out/src" && dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  exit 1
}
ls "$out"/servedir_*.deb
