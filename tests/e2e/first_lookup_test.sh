#!/usr/bin/env bash
# The first content-type lookup: while the databases load (held on a named
# pipe in place of the globs file), requests that need no lookup complete on
# every loop, and the held requests then get the right types. The checks live
# in lib/first_lookup.py.
#
# Usage: first_lookup_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

timeout 120 python3 "$lib/first_lookup.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: first lookup suite timed out"
exit "$status"
