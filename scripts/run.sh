#!/usr/bin/env bash
# Builds a release binary and serves the named directory (default: the
# current one) on port 10001.
set -euo pipefail
dir=$(realpath "${1:-.}")
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" g++ cmake make libasio-dev
cmake -S "$repo" -B "$repo/build-release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$repo/build-release" -j"$(nproc)" --target servedir
cd "$dir"
exec "$repo/build-release/servedir"
