#!/usr/bin/env bash
# Hostile input against the real binary: request smuggling shapes, path
# traversal towards a file outside the served tree, header injection, heads
# at and over the read budget, broken chunked bodies, multipart range abuse
# and a deep pipeline. Every case checks the exact reply and that the server
# still serves on a new connection. The cases live in lib/hostile.py.
#
# Usage: hostile_test.sh /path/to/servedir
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

work=$(mktemp -d)
cleanup() {
  local pid
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

timeout 240 python3 "$lib/hostile.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: hostile input suite timed out"
exit "$status"
