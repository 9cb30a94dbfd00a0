#!/usr/bin/env bash
# Slow storage delays only the requests that wait on it: with the slow FUSE
# file system mounted inside the served tree while the server runs, once
# with its lookups and then its reads held still, once with its names and
# attributes cached and its opens, closes and status calls held still, more
# requests than one file system's share of threads stuck each time, requests
# elsewhere in the tree (on keep-alive connections of every loop and on new
# ones) must complete; once let through, the held requests get their files
# byte for byte. The checks live in lib/stalls.py.
#
# Usage: slowfs_test.sh /path/to/servedir
# The FUSE program comes from SERVEDIR_SLOWFS (set by ctest when libfuse3 was
# found). Needs root and /dev/fuse; exits 77 (skipped) without them. Runs
# itself again in mount and network namespaces of its own: the mount is never
# seen outside, and port 10001 of the host is never touched.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"

skip() {
  echo "SKIP: $*"
  exit 77
}
if [ -z "${SERVEDIR_E2E_MNTNS:-}" ]; then
  reason=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import slowfs
print(slowfs.unavailable(sys.argv[2]) or "")' "$lib" "${SERVEDIR_SLOWFS:-}")
  [ -n "$reason" ] && skip "$reason"
  SERVEDIR_E2E_MNTNS=1 exec unshare -m --propagation private bash "$self" "$bin" ||
    skip "cannot create a mount namespace"
fi
e2e_enter_netns
e2e_make_work

timeout 280 python3 "$lib/stalls.py" "$bin" "$work" "$SERVEDIR_SLOWFS"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: slow file system suite timed out"
exit "$status"
