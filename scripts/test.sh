#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests.
#
#   bash scripts/test.sh          one normal build (build-normal/) and every
#                                 test but the install suite: unit,
#                                 integration, end-to-end, browser
#   bash scripts/test.sh --full   first the checks that need builds of their
#                                 own, then the same as above with the
#                                 install suite (tests/install: the install
#                                 rules, the Debian package on a booted
#                                 system, the container image):
#     1. a thread-sanitizer build of the concurrency tests (build-tsan/),
#     2. the fuzz targets for FUZZ_SECONDS (default 20) each (build-fuzz/),
#     3. an address + undefined-behaviour sanitizer build with every test but
#        the browser suite and the install tests (build-asan/).
#
# A failed test, a sanitizer report or a fuzzer finding fails the run, and
# nothing is retried. The last lines are the normal build's ctest summary.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

full=""
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *)
    echo "usage: $0 [--full]" >&2
    exit 2
    ;;
esac

packages=(g++ cmake make libasio-dev libgtest-dev libgmock-dev
  curl wget aria2 iproute2 util-linux procps python3 tzdata
  pkg-config libfuse3-dev fuse3)
if [ -n "$full" ]; then
  # The sanitizers and the fuzzers.
  packages+=(clang-16 libclang-rt-16-dev)
  # The install suite: the package and lintian (dpkg-dev debhelper lintian),
  # the manual page (man-db groff-base), the unit's checks and its system-call
  # filter (systemd strace), the booted Debian system (debootstrap
  # systemd-container), the image and the Kubernetes example (buildah podman
  # python3-yaml).
  packages+=(dpkg-dev debhelper lintian man-db groff-base strace systemd
    debootstrap systemd-container buildah podman python3-yaml)
fi
"$repo/scripts/install-deps.sh" "${packages[@]}"
jobs=$(nproc)

configure_and_build() {  # name, targets (space separated or "all"), extra cmake arguments...
  local dir="$repo/build-$1" targets=$2
  shift 2
  cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  if [ "$targets" = all ]; then
    cmake --build "$dir" -j"$jobs"
  else
    # shellcheck disable=SC2086
    cmake --build "$dir" -j"$jobs" --target $targets
  fi
}

run_tests() {  # name, extra ctest arguments...
  local dir="$repo/build-$1"
  shift
  (cd "$dir" && ctest -j"$jobs" --output-on-failure "$@")
}

if [ -n "$full" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

  echo "== thread sanitizer build: concurrency tests"
  configure_and_build tsan "integration_tests mimetypes_tests server_tests sys_tests" -DSANITIZE=thread
  # (A child of a fork that starts threads is outside what the sanitizer supports.)
  run_tests tsan -R 'Concurrency|TypeTableConcurrency|Workers|BlockingPool|BlockingQueues|EventLoop|LoopAcceptors' -E 'ChildOfAFork'

  echo "== fuzz targets, ${FUZZ_SECONDS:-20}s each"
  bash "$repo/fuzz/run.sh" "${FUZZ_SECONDS:-20}"

  echo "== sanitizer build (address, undefined): every test but the browser and install suites"
  configure_and_build asan all -DSANITIZE=address,undefined
  # (A child of a fork that starts threads is outside what the sanitizers
  # support: their own locks may be held at the fork. The normal build runs it.
  # The install tests build the package and the image for themselves.)
  run_tests asan -LE 'browser|install' -E 'ChildOfAFork'
fi

# The install suite (one test at a time, minutes each) runs with --full only.
if [ -n "$full" ]; then
  echo "== normal build: every test"
  selection=()
else
  echo "== normal build: every test but the install suite (--full runs it)"
  selection=(-LE install)
fi
configure_and_build normal all
run_tests normal "${selection[@]}"
