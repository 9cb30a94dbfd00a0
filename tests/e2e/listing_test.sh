#!/usr/bin/env bash
# Every listing reads the whole directory: a directory that may be read but
# not searched (mode 444, which cannot be opened again through itself),
# served by the server running as nobody, asked for by 16 clients at once,
# round after round, so that requests share one look at it; every reply must
# list every entry. The checks live in lib/listing.py.
#
# Usage: listing_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root, which
# running as nobody needs too), so port 10001 of the host is never touched.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

timeout 120 python3 "$lib/listing.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: listing suite timed out"
exit "$status"
