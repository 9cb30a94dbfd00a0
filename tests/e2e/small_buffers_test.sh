#!/usr/bin/env bash
# Replies that outgrow small TCP buffers: with the namespace's send and
# receive buffers at 4 KiB and a client that reads 4 KiB at a time, the
# server's send buffer fills again and again, and every reply must still
# reach the client whole without a further request to push it out:
# pipelined replies of a small file, a long chunked listing (then another
# request on the same connection), and that listing over HTTP/1.0, whose body
# ends at the close. The checks live in lib/small_buffers.py.
#
# Usage: small_buffers_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched and the buffer sizes (per
# namespace) change nowhere else.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns

# Minimum, default and maximum alike: no buffer grows past 4 KiB.
small="4096 4096 4096"
for knob in tcp_wmem tcp_rmem; do
  echo "$small" >"/proc/sys/net/ipv4/$knob" 2>/dev/null
  now=$(tr -s '\t ' '  ' <"/proc/sys/net/ipv4/$knob")
  if [ "$now" != "$small" ]; then
    echo "FAIL: net.ipv4.$knob is \"$now\", not \"$small\""
    exit 1
  fi
done

e2e_make_work

timeout 120 python3 "$lib/small_buffers.py" "$bin" "$work"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: small buffers suite timed out"
exit "$status"
