#!/usr/bin/env bash
# Freshness under load: client processes hammer one file on pipelined
# keep-alive connections while a checker rewrites it in place, renames a new
# version over it, deletes and recreates it and takes its read permission
# away and back; every request the checker sends after a change must see
# exactly that change. The checks live in lib/freshness.py.
#
# Usage: freshness_test.sh /path/to/servedir [--expect-stale]
# --expect-stale passes only if a reply was not fresh: it shows that the
# test catches a server built to keep results too long.
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched.
set -u

# The flag travels through the re-run in the namespace in the environment.
if [ "${2:-}" = "--expect-stale" ]; then export SERVEDIR_FRESHNESS_EXPECT_STALE=1; fi
source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

flags=()
[ -n "${SERVEDIR_FRESHNESS_EXPECT_STALE:-}" ] && flags=(--expect-stale)
timeout 150 python3 "$lib/freshness.py" "$bin" "$work" "${flags[@]}"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: freshness suite timed out"
exit "$status"
