#!/usr/bin/env bash
# The real binary ended by SIGTERM, SIGINT and SIGHUP, both as the first
# process of a PID namespace of its own (as in a container) and as an
# ordinary process. The checks live in lib/signals.py.
#
# Usage: signals_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

timeout 120 python3 "$lib/signals.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: stop signals suite timed out"
exit "$status"
