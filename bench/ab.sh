#!/usr/bin/env bash
# A/B of two servedir binaries on the same loads, in rounds that interleave
# them (A, B, A, B, ...), each run as bench/run.sh runs a server: same tree,
# same pinning, same namespace. Reports each load's median CPU per request
# and requests per second for both, and their ratio B/A.
#
#   bench/ab.sh A_BINARY B_BINARY [ROUNDS] [WORKLOADS]
#
# ROUNDS defaults to 3; WORKLOADS (comma-separated names of bench/bench.py)
# to html-c64,range-c64,sniff-c64,newconn-c64. Results: bench/out-ab/.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
out="$bench/out-ab"
if [ $# -lt 2 ]; then
  echo "usage: $0 A_BINARY B_BINARY [ROUNDS] [WORKLOADS]" >&2
  exit 2
fi
a=$(realpath "$1")
b=$(realpath "$2")
rounds=${3:-3}
loads=${4:-html-c64,range-c64,sniff-c64,newconn-c64}

if [ "${BENCH_INNER:-0}" != 1 ]; then
  "$repo/scripts/install-deps.sh" python3 wrk apache2-utils linux-perf util-linux iproute2 procps
  mkdir -p "$out"
  /usr/bin/python3 "$bench/make_tree.py" "$out/tree"
  # A network namespace of our own: port 10001 is ours, nothing leaves.
  BENCH_INNER=1 exec unshare -n -- "$0" "$@"
fi
ip link set lo up
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
exec /usr/bin/python3 "$bench/ab.py" "$out" "$a" "$b" "$rounds" "$loads"
