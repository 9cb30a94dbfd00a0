#!/usr/bin/env bash
# Benchmarks servedir against nginx, lighttpd and h2o on loopback.
#
#   bench/run.sh [--quick] [--rounds N] [--servers servedir,nginx,lighttpd,h2o,floor] [--no-pin]
#                [--only WORKLOAD,...] [--baseline servedir-NAME=BINARY]...
#
# --baseline runs another servedir binary (an earlier build, say) right after
# servedir, under the name given, so that the two compare within one run.
# Installs what is missing, builds the release binary, makes the file tree in
# bench/out/tree, runs every workload against one server at a time and writes
# bench/out/results.{json,md} and the plots. Every load runs in 3 rounds
# (--rounds), each round every server in turn, and the figures are the
# medians. --quick runs each workload once for about a second: a smoke test,
# not a measurement.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
out="$bench/out"
py=/usr/bin/python3

stop_servers() {
  # Servers run in sessions of their own, recorded by pid as they start;
  # whatever the driver could not stop is stopped here.
  if [ -f "$out/run/servers.pids" ]; then
    while read -r pid; do
      kill -KILL -- "-$pid" 2>/dev/null || true
    done <"$out/run/servers.pids"
    rm -f "$out/run/servers.pids"
  fi
}

if [ "${BENCH_INNER:-0}" != 1 ]; then
  "$repo/scripts/install-deps.sh" g++ cmake make libasio-dev python3 wrk apache2-utils \
    nginx-light lighttpd h2o gnuplot-nox linux-perf util-linux iproute2 procps pkg-config libfuse3-dev fuse3
  echo "== building servedir (release)"
  mkdir -p "$out/run"
  if ! { cmake -S "$repo" -B "$repo/build-release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
         cmake --build "$repo/build-release" -j2 --target servedir; } >"$out/run/build.log" 2>&1; then
    tail -n 20 "$out/run/build.log" >&2
    echo "servedir did not build (see $out/run/build.log); it is reported as failed" >&2
    rm -f "$repo/build-release/servedir"
  fi
  # The slow file system of the slowdisk and slowopen workloads; without it
  # they report an error.
  if ! cmake --build "$repo/build-release" -j2 --target slowfs >>"$out/run/build.log" 2>&1; then
    echo "the slow file system did not build (see $out/run/build.log); slowdisk and slowopen are reported as failed" >&2
    rm -f "$repo/build-release/slowfs"
  fi
  # The floor server and the client of the descriptor-limit load: single
  # files, built directly; a tool that does not build is reported as failed.
  echo "== building the floor server and the connection client"
  mkdir -p "$out/bin"
  for tool in floor conns_client; do
    if ! g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$out/bin/$tool" "$bench/$tool.cpp" >>"$out/run/build.log" 2>&1; then
      echo "$tool did not build (see $out/run/build.log); it is reported as failed" >&2
      rm -f "$out/bin/$tool"
    fi
  done
  # The allocation counter preloaded into servedir; without it allocations
  # are not counted.
  if ! gcc -O2 -Wall -Wextra -shared -fPIC -o "$out/bin/alloc_count.so" "$bench/alloc_count.c" >>"$out/run/build.log" 2>&1; then
    echo "the allocation counter did not build (see $out/run/build.log); allocations are not counted" >&2
    rm -f "$out/bin/alloc_count.so"
  fi
  echo "== file tree"
  "$py" "$bench/make_tree.py" "$out/tree"
  mkdir -p "$out/run"
  # A network namespace of our own: nothing else can hold port 10001 in it,
  # and no traffic can leave the machine. A mount namespace as well: the slow
  # file system mounted in the tree is never seen outside, and goes with it.
  if unshare -n -m --propagation private true 2>/dev/null; then
    BENCH_INNER=1 BENCH_NETNS=1 exec unshare -n -m --propagation private -- "$0" "$@"
  fi
  echo "no network namespace available; using the host's loopback" >&2
  if (exec 3<>/dev/tcp/127.0.0.1/10001) 2>/dev/null; then
    echo "port 10001 is in use on the host: stop that server first" >&2
    exit 1
  fi
fi

if [ "${BENCH_NETNS:-0}" = 1 ]; then
  ip link set lo up
fi
mkdir -p "$out/run"
stop_servers
# Up to 20,000 connections per process: as many descriptors as allowed (the
# hard limit rises only with CAP_SYS_RESOURCE; the driver scales down if not).
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 100000 ]; then
  ulimit -Hn 100000 2>/dev/null || true
fi
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
driver=
unmount_slowfs() {
  # The driver unmounts them; this is for a driver that could not.
  local m
  for m in slow slowopen; do
    if mountpoint -q "$out/tree/$m" 2>/dev/null; then
      fusermount3 -u "$out/tree/$m" 2>/dev/null || umount -l "$out/tree/$m" 2>/dev/null || true
    fi
  done
}
trap 'if [ -n "$driver" ]; then kill "$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true; fi; stop_servers; unmount_slowfs' EXIT
trap 'exit 130' INT TERM
"$py" "$bench/bench.py" --out "$out" "$@" &
driver=$!
status=0
wait "$driver" || status=$?
driver=
"$py" "$bench/report.py" "$out"
exit "$status"
