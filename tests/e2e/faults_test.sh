#!/usr/bin/env bash
# Faults around the real binary: descriptor exhaustion and recovery,
# thousands of concurrent connections, clients that reset or vanish in the
# middle of a 200 MiB download (no crash, no leaked descriptor), files that
# shrink or grow while sent, a directory of 100,000 entries, a sparse file
# over 4 GiB, a named pipe, a unix socket and a link loop in the tree, and
# entries the server, running as nobody, may not read. The checks live in
# lib/faults.py.
#
# Usage: faults_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched.
set -u

bin=$(realpath "${1:?usage: $0 /path/to/servedir}")
self=$(realpath "$0")
lib=$(dirname "$self")/lib

if [ -z "${SERVEDIR_E2E_NETNS:-}" ]; then
  SERVEDIR_E2E_NETNS=1 exec unshare -n bash "$self" "$bin" ||
    { echo "FAIL: cannot create a network namespace (unshare -n needs root)"; exit 1; }
fi
ip link set lo up || { echo "FAIL: cannot bring up loopback in the namespace"; exit 1; }
# Room for 10,000 connections on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
cleanup() {
  local pid
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

timeout 280 python3 "$lib/faults.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: faults suite timed out"
exit "$status"
