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

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
# Room for 10,000 connections on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
e2e_make_work

timeout 280 python3 "$lib/faults.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: faults suite timed out"
exit "$status"
