#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" g++ cmake make libasio-dev libgtest-dev libgmock-dev \
  curl wget aria2 iproute2 util-linux procps
jobs=$(nproc)

build_and_test() {  # name, extra cmake arguments...
  local dir="$repo/build-$1"; shift
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== sanitizer build (address, undefined)"
build_and_test asan -DSANITIZE=address,undefined
echo "== normal build"
build_and_test normal
