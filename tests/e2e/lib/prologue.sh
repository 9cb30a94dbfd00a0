# The start every end-to-end script shares. Source it first thing:
#
#   source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
#
# It sets bin (the servedir binary given as the first argument), self, lib
# and repo, and defines:
#   e2e_enter_netns   runs the calling script again inside a network
#                     namespace of its own with loopback up (needs root), so
#                     that port 10001 of the host is never touched; a script
#                     installs what it needs from the network before calling it
#   e2e_make_work     makes the temporary tree $work, removed on exit together
#                     with every server started for it (pids in $work/pids,
#                     where lib/wire.py's Server records them too)
#   e2e_start_server  starts the binary in a directory, stderr to a file
#   e2e_wait_for_port waits until something accepts on 127.0.0.1:10001
#   pass, fail, e2e_finish   ok/FAIL lines and the closing verdict

bin=$(realpath "${1:?usage: $0 /path/to/servedir}")
self=$(realpath "$0")
lib=$(dirname "$self")/lib
repo=$(cd "$(dirname "$self")/../.." && pwd)
work=""
server_pid=""
failures=0

e2e_enter_netns() {
  if [ -z "${SERVEDIR_E2E_NETNS:-}" ]; then
    SERVEDIR_E2E_NETNS=1 exec unshare -n bash "$self" "$bin" ||
      { echo "FAIL: cannot create a network namespace (unshare -n needs root)"; exit 1; }
  fi
  ip link set lo up || { echo "FAIL: cannot bring up loopback in the namespace"; exit 1; }
}

# Servers outlive the namespace's first process, so each one is stopped here.
e2e_cleanup() {
  local pid
  if [ -n "$work" ] && [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$work/pids"
    while read -r pid; do wait "$pid" 2>/dev/null; done <"$work/pids"
  fi
  [ -n "$work" ] && rm -rf "$work"
}

e2e_make_work() {
  work=$(mktemp -d)
  trap e2e_cleanup EXIT
}

# e2e_start_server ROOT STDERR_FILE [COMMAND...]: starts the binary in ROOT
# and sets server_pid; a COMMAND (e.g. a ulimit) runs first in its subshell.
e2e_start_server() {
  local root=$1 err=$2
  shift 2
  [ $# -gt 0 ] || set -- true
  (cd "$root" && "$@" && exec "$bin") 2>"$err" &
  server_pid=$!
  echo "$server_pid" >>"$work/pids"
}

# e2e_wait_for_port [PID]: waits at most 5 s until something accepts on
# 127.0.0.1:10001; gives up at once when process PID has ended.
e2e_wait_for_port() {
  local i
  for i in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/10001) 2>/dev/null && return 0
    [ -n "${1:-}" ] && ! kill -0 "$1" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# e2e_finish SUITE: the closing line, and the exit status.
e2e_finish() {
  if [ "$failures" -eq 0 ]; then
    echo "PASS: $1"
    exit 0
  fi
  echo "FAIL: $1 ($failures failed)"
  exit 1
}
