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

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
# Room for 1,000 connections on the client's side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
e2e_make_work

timeout 200 python3 "$lib/startup.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: process edges suite timed out"
exit "$status"
