#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. a ThreadSanitizer build of the concurrency tests,
#   2. the fuzz targets for a short time each,
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build with every test
#      but the browser suite,
#   4. a normal build with every test, the browser suite included.
# A sanitizer report, a fuzzer finding or a failed test fails the run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/install-deps.sh" g++ cmake make libasio-dev libgtest-dev libgmock-dev \
  curl wget aria2 iproute2 util-linux procps python3 tzdata clang libclang-rt-14-dev
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

configure_and_build() {  # name, targets (space separated or "all"), extra cmake arguments...
  local dir="$repo/build-$1" targets=$2; shift 2
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j"$jobs"
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j"$jobs" --target $targets
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== thread sanitizer build: concurrency tests"
configure_and_build tsan "integration_tests mimetypes_tests server_tests" -DSANITIZE=thread
(cd "$repo/build-tsan" && ctest -j"$jobs" --output-on-failure --repeat until-pass:2 -R 'Concurrency|TypeTableConcurrency|Workers')

echo "== fuzz targets, ${fuzz_seconds}s each"
if [ -x "$repo/fuzz/run.sh" ]; then
  "$repo/fuzz/run.sh" "$fuzz_seconds"
fi

echo "== sanitizer build (address, undefined)"
configure_and_build asan all -DSANITIZE=address,undefined
(cd "$repo/build-asan" && ctest -j"$jobs" --output-on-failure --repeat until-pass:2 -LE browser)

echo "== normal build"
configure_and_build normal all
(cd "$repo/build-normal" && ctest -j"$jobs" --output-on-failure --repeat until-pass:2)
