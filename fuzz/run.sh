#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the top project with
# -DFUZZ=ON, in build-fuzz/) and runs each one for a
# while on a scratch copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS_PER_TARGET]   (default 30)
#
# Prints one line per target and a closing "N passed, M failed"; exits
# non-zero when any target crashed, leaked, timed out or reported a sanitizer
# error. Crash inputs are kept under build-fuzz/artifacts/<target>/; the seed
# corpora in the repository are never written to.
set -uo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build-fuzz"

# clang and the libFuzzer runtime, from Debian. The libraries use
# std::source_location, which clang supports with libstdc++ from version 15 on.
have_toolchain() {
  command -v clang++-16 >/dev/null 2>&1 &&
    compgen -G "/usr/lib/llvm-16/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null
}
if ! have_toolchain; then
  bash "$repo/scripts/install-deps.sh" clang-16 libclang-rt-16-dev
  have_toolchain || { echo "clang-16 with libFuzzer is not available" >&2; exit 2; }
fi

# A build directory left by an older layout (configured from fuzz/ alone)
# cannot be reconfigured from the top: drop its cache (artifacts stay).
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
mkdir -p "$build"
cmake -S "$repo" -B "$build" -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 2; }
if ! cmake --build "$build" -j2 --target fuzzers >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "build failed" >&2
  exit 2
fi

scratch="$(mktemp -d /tmp/servedir-fuzz.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

# Longest input per target: the chunked decoder needs room past its 4096-byte
# line limit and the sniffer past its 512-byte window.
max_len_of() {
  case "$1" in
    chunked) echo 12288 ;;
    request_head) echo 8192 ;;
    sniff) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

passed=0
failed=0
for source in "$here"/*_fuzzer.cpp; do
  name="$(basename "$source" _fuzzer.cpp)"
  binary="$build/fuzz/${name}_fuzzer"
  corpus="$scratch/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$here/corpus/$name" ]; then
    cp -- "$here/corpus/$name"/* "$corpus"/ 2>/dev/null
  fi
  log="$build/artifacts/$name.log"
  # The outer limit only guards against a run that never ends.
  timeout --kill-after=10 "$((seconds + 60))" "$binary" "$corpus" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="$(max_len_of "$name")" \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'PASS %-16s %s runs, %s corpus inputs\n' "$name" "${runs:-?}" "$(ls "$corpus" | wc -l)"
  else
    failed=$((failed + 1))
    what="$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-z-]+|runtime error: .*|property violated: .*' "$log")"
    crash="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
    printf 'FAIL %-16s exit %s: %s; input: %s; log: %s\n' "$name" "$status" "${what:-see log}" \
      "${crash:-none}" "$log"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
