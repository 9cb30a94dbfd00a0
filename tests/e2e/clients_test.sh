#!/usr/bin/env bash
# Real download clients against the real binary: curl (whole file, -I, -r,
# resumed download), wget -c and aria2c segmented downloads of a 50 MiB file,
# each compared byte for byte with the source.
#
# Usage: clients_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root).
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

mkdir -p "$work/root/dir with space" "$work/dl"
# 50 MiB of bytes that differ everywhere, so a misplaced range shows.
head -c $((50 * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"
printf 'small file\n' >"$work/root/dir with space/caf"$'\xc3\xa9'.txt
want=$(sha256sum <"$work/root/big.bin" | cut -d' ' -f1)

e2e_start_server "$work/root" "$work/server.log"
e2e_wait_for_port "$server_pid" || fail "server never listened: $(cat "$work/server.log")"

url=http://127.0.0.1:10001
sum() { sha256sum <"$1" | cut -d' ' -f1; }

# Whole file.
if curl -sf -o "$work/dl/curl.bin" "$url/big.bin" && [ "$(sum "$work/dl/curl.bin")" = "$want" ]; then
  pass "curl whole file"
else
  fail "curl whole file"
fi

# Headers only.
head_out=$(curl -sfI "$url/big.bin" | tr -d '\r')
if grep -qx 'HTTP/1.1 200 OK' <<<"$head_out" && grep -qx "Content-Length: $((50 * 1024 * 1024))" <<<"$head_out" &&
  grep -qx 'Accept-Ranges: bytes' <<<"$head_out"; then
  pass "curl -I"
else
  fail "curl -I: $head_out"
fi

# A byte range.
curl -sf -r 1000-1999 -o "$work/dl/range.bin" "$url/big.bin"
if cmp -s "$work/dl/range.bin" <(tail -c +1001 "$work/root/big.bin" | head -c 1000); then
  pass "curl -r"
else
  fail "curl -r"
fi

# A cut download resumed with -C -.
curl -s --max-filesize 100000000 -r 0-12345677 -o "$work/dl/resume.bin" "$url/big.bin"
truncate -s 12345678 "$work/dl/resume.bin"
if curl -sf -C - -o "$work/dl/resume.bin" "$url/big.bin" && [ "$(sum "$work/dl/resume.bin")" = "$want" ]; then
  pass "curl -C - resume"
else
  fail "curl -C - resume"
fi

# wget -c resuming a partial file.
head -c 7777777 "$work/root/big.bin" >"$work/dl/wget.bin"
if wget -q -c -O "$work/dl/wget.bin" "$url/big.bin" && [ "$(sum "$work/dl/wget.bin")" = "$want" ]; then
  pass "wget -c resume"
else
  fail "wget -c resume"
fi

# aria2c with four segments over four connections.
if aria2c -q -x4 -s4 --allow-overwrite=true -d "$work/dl" -o aria.bin "$url/big.bin" &&
  [ "$(sum "$work/dl/aria.bin")" = "$want" ]; then
  pass "aria2c -x4 -s4"
else
  fail "aria2c -x4 -s4"
fi

# A name with a space and a non-ASCII byte, reached through its escaped form.
if [ "$(curl -sf "$url/dir%20with%20space/caf%C3%A9.txt")" = "small file" ]; then
  pass "escaped name"
else
  fail "escaped name"
fi

if ! kill -0 "$server_pid" 2>/dev/null; then fail "the server died"; fi
if grep -q 'panic' "$work/server.log"; then fail "fault logged: $(cat "$work/server.log")"; fi

e2e_finish "download clients"
