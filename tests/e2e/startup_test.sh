#!/usr/bin/env bash
# The real binary at the edges of the process: start-up with few descriptors
# or threads, a working directory that cannot be opened or is deleted, a soft
# descriptor limit below the hard one, and a request whose handling ends
# abnormally. The checks live in lib/startup.py.
#
# Usage: startup_test.sh /path/to/servedir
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

timeout 200 python3 "$lib/startup.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: start-up suite timed out"
exit "$status"
