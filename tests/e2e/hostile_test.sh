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

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

timeout 240 python3 "$lib/hostile.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: hostile input suite timed out"
exit "$status"
