#!/usr/bin/env bash
# The real binary on port 10001: start-up line, a taken port, both address
# families, and the accept back-off when descriptors run out.
#
# Usage: listener_test.sh /path/to/servedir
# Runs itself again inside a network namespace of its own (needs root), so
# port 10001 of the host is never touched.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
e2e_enter_netns
e2e_make_work

stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# The number of sockets the process holds: one per accepted connection, plus
# the listener.
socket_count() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

# Waits (at most $3 tenths of a second) until process $1 holds at least $2 sockets.
wait_for_sockets() {
  local i
  for i in $(seq "$3"); do
    [ "$(socket_count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits (at most $3 tenths of a second) until file $1 has at least $2 lines matching $4.
wait_for_lines() {
  local i
  for i in $(seq "$3"); do
    [ "$(grep -Ec -- "$4" "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits (at most 5 s) until process $1 holds no socket but its listener, so
# that probes and closed clients no longer count.
wait_for_idle() {
  local i
  for i in $(seq 50); do
    [ "$(socket_count "$1")" -eq 1 ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits until process $1 has taken and closed every connection made so far,
# the port probes included: the listen queue hands connections out in order,
# so once a later request is answered the probes were accepted, and once only
# the listener is left they were closed. A probe still held would free a
# descriptor in the middle of a shortage and restart the back-off.
settle() {
  local fd
  exec {fd}<>/dev/tcp/127.0.0.1/10001 || return 1
  printf 'GET / HTTP/1.0\r\n\r\n' >&"$fd"
  timeout 5 cat <&"$fd" >/dev/null
  exec {fd}>&-
  wait_for_idle "$1"
}

# Converts the stamp at the start of a log line, read as UTC, to epoch seconds.
stamp_seconds() {
  local s=${1:0:19}
  date -u -d "${s:0:4}-${s:5:2}-${s:8:2} ${s:11:8}" +%s
}

mkdir -p "$work/root"
echo hello >"$work/root/index.html"

# --- start-up line and both address families --------------------------------
e2e_start_server "$work/root" "$work/first.err"
first=$server_pid
if e2e_wait_for_port; then pass "server accepts on 127.0.0.1:10001"; else fail "server never listened"; fi

if grep -Eqx "$stamp Listening on :10001" "$work/first.err" && [ "$(wc -l <"$work/first.err")" -eq 1 ]; then
  pass "start-up line"
else
  fail "start-up line: $(cat "$work/first.err")"
fi

settle "$first" || fail "probe connection never closed"
exec {v4}<>/dev/tcp/127.0.0.1/10001 || fail "IPv4 client refused"
exec {v6}<>/dev/tcp/::1/10001 || fail "IPv6 client refused"
# Connecting alone proves only a queued handshake; the server holding a socket
# for each client proves that it accepted them.
if wait_for_sockets "$first" 3 50; then
  pass "clients over 127.0.0.1 and ::1 accepted"
else
  fail "clients over 127.0.0.1 and ::1 not accepted (sockets: $(socket_count "$first"))"
fi
exec {v4}>&- {v6}>&-

# --- a second instance finds the port taken -------------------------------------
(cd "$work/root" && exec timeout 10 "$bin") 2>"$work/second.err"
status=$?
mapfile -t lines <"$work/second.err"
if [ "$status" -eq 1 ] && [ "${#lines[@]}" -eq 2 ] &&
  [[ ${lines[0]} =~ ^$stamp\ Listening\ on\ :10001$ ]] &&
  [[ ${lines[1]} =~ ^$stamp\ listen\ tcp\ :10001:\ bind:\ address\ already\ in\ use$ ]]; then
  pass "second instance: start-up line, bind error, status 1"
else
  fail "second instance: status $status, stderr: $(cat "$work/second.err")"
fi
kill -0 "$first" 2>/dev/null || fail "first server died when the second one started"

# --- log lines in the local time zone --------------------------------------------
check_zone() {  # TZ value, offset in seconds
  local before after line shown
  before=$(date +%s)
  (cd "$work/root" && TZ=$1 exec timeout 10 "$bin") 2>"$work/zone.err"
  after=$(date +%s)
  line=$(head -n 1 "$work/zone.err")
  shown=$(( $(stamp_seconds "$line") - $2 ))
  if [ "$shown" -ge "$before" ] && [ "$shown" -le "$after" ]; then
    pass "TZ='$1' stamps local time"
  else
    fail "TZ='$1': line '$line' not within [$before, $after] at offset $2"
  fi
}
check_zone "" 0
[ -e /usr/share/zoneinfo/Etc/GMT-9 ] && check_zone "Etc/GMT-9" 32400

kill "$first"
wait "$first" 2>/dev/null

# --- out of descriptors: back-off, then recovery ---------------------------------
# With 32 descriptors the server runs out long before 40 clients are taken;
# the rest wait in the listen queue.
e2e_start_server "$work/root" "$work/limited.err" ulimit -n 32
limited=$server_pid
e2e_wait_for_port || fail "limited server never listened"
settle "$limited" || fail "probe connection to the limited server never closed"

clients=()
open_clients() {
  local i fd
  for i in $(seq 40); do
    exec {fd}<>/dev/tcp/127.0.0.1/10001 || { fail "client $i could not connect"; break; }
    clients+=("$fd")
  done
}
close_clients() {
  local fd
  for fd in "${clients[@]}"; do exec {fd}>&-; done
  clients=()
}

backoff='http: Accept error: accept tcp \[::\]:10001: accept4: too many open files; retrying in '
open_clients
# 5+10+...+640 ms and two 1 s sleeps: about 3.3 s; allow 8 s.
if wait_for_lines "$work/limited.err" 10 80 "^$stamp $backoff"; then
  delays=$(grep -E "^$stamp $backoff" "$work/limited.err" | head -n 10 | sed 's/.* retrying in //' | tr '\n' ' ')
  if [ "$delays" = "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s " ]; then
    pass "back-off lines 5ms .. 1s, then 1s"
  else
    fail "back-off delays: $delays"
  fi
else
  fail "no back-off lines; stderr: $(head -c 2000 "$work/limited.err")"
fi
others=$(grep -Ev "^$stamp (Listening on :10001|${backoff}[0-9]+m?s)$" "$work/limited.err")
[ -z "$others" ] || fail "unexpected lines on stderr: $others"

close_clients
kill -0 "$limited" 2>/dev/null && pass "server still running" || fail "server ended while out of descriptors"

# Once the queued connections are taken and closed, a new client is served.
# The server drops the closed ones as it reads their end of stream.
wait_for_idle "$limited" || fail "closed clients still held (sockets: $(socket_count "$limited"))"
exec {late}<>/dev/tcp/127.0.0.1/10001 || fail "client after recovery could not connect"
if wait_for_sockets "$limited" 2 50; then
  pass "accepts again after clients closed"
else
  fail "not accepting after clients closed (sockets: $(socket_count "$limited"))"
fi
exec {late}>&-

# After a success the next shortage starts again at 5ms.
before=$(grep -c "retrying in" "$work/limited.err")
open_clients
if wait_for_lines "$work/limited.err" $((before + 1)) 50 "retrying in"; then
  next=$(grep "retrying in" "$work/limited.err" | sed -n "$((before + 1))p" | sed 's/.* retrying in //')
  [ "$next" = "5ms" ] && pass "delay restarts at 5ms" || fail "delay after recovery: $next"
else
  fail "no back-off line on the second shortage"
fi
close_clients

e2e_finish "listener end-to-end"
