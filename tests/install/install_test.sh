#!/usr/bin/env bash
# `cmake --install` of a build into a temporary root: the binary, the manual
# page and the service unit in their places; the page renders; the unit
# passes systemd-analyze's checks, and its system-call filter allows every
# call the server makes while serving all kinds of requests.
#
#   bash install_test.sh REPO BUILD_DIR
set -uo pipefail
build=$(realpath "${2:?usage: $0 REPO BUILD_DIR}")
source "$(realpath "${1:?}")/tests/e2e/lib/prologue.sh" "$build/servedir"
source "$repo/tests/install/lib.sh"
install_need_root
for tool in systemd-analyze man strace unshare curl; do
  command -v "$tool" >/dev/null || install_skip "$tool is not installed"
done
e2e_make_work

root=$work/root
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  fail "cmake --install: $(tail -n 5 "$work/install.log")"
  e2e_finish "install"
fi
unit=$root/usr/lib/systemd/system/servedir.service
for file in usr/bin/servedir usr/share/man/man1/servedir.1 usr/lib/systemd/system/servedir.service; do
  [ -f "$root/$file" ] && pass "installs /$file" || fail "no /$file in the installed tree"
done
[ -x "$root/usr/bin/servedir" ] || fail "/usr/bin/servedir is not executable"
grep -qx 'ExecStart=/usr/bin/servedir' "$unit" || fail "the unit does not start the installed binary: $(grep ExecStart "$unit")"
grep -qx 'WorkingDirectory=/srv/www' "$unit" || fail "the unit does not serve /srv/www"

check_man_page "$root/usr/share/man/man1/servedir.1"
check_unit "$root" "$unit"

# Every system call the server makes must pass the unit's filter: one the
# filter lacks would end the service at the first request that needs it.
# The allowed set is the unit's SystemCallFilter= lines resolved into names.
expand_groups() {  # names or @groups... -> the system-call names, one per line
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      # shellcheck disable=SC2046
      expand_groups $(systemd-analyze syscall-filter --no-pager "$item" | tail -n +2 | grep -v '^ *#')
    else
      echo "$item"
    fi
  done
}
allowed=() denied=()
while IFS= read -r line; do
  set -f
  if [[ $line == '~'* ]]; then
    denied+=(${line#\~})
  else
    allowed+=($line)
  fi
  set +f
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
expand_groups "${allowed[@]}" | sort -u >"$work/allowed"
expand_groups "${denied[@]}" | sort -u >"$work/denied"
comm -23 "$work/allowed" "$work/denied" >"$work/permitted"
[ -s "$work/permitted" ] || fail "the unit's filter resolves to no system call at all"

# The server, run under strace in a network namespace, serves one request
# of each kind: files small and large (sendfile), a type from the system's
# databases, a sniffed type, single and multiple ranges, a conditional
# request, an index page, a listing, a redirect, a missing file, with its
# soft descriptor limit below the hard one.
tree=$work/tree
mkdir -p "$tree/dir" "$tree/withindex" "$tree/listed"
echo '<p>small</p>' >"$tree/small.html"
head -c 3000000 /dev/urandom >"$tree/big.bin"
printf '%%PDF-1.4 body' >"$tree/noext"
echo 'a,b' >"$tree/table.csv"
echo '<p>index</p>' >"$tree/withindex/index.html"
touch "$tree/listed/a" "$tree/listed/b"
unshare -n bash -c '
  ip link set lo up
  cd "$1" && ulimit -Sn 1024 && ulimit -Hn 4096
  strace -f -qq -c -o "$2/strace.txt" "$3" 2>"$2/server.err" &
  tracer=$!
  for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/10001) 2>/dev/null && break; sleep 0.1; done
  base=http://127.0.0.1:10001
  for path in small.html big.bin noext table.csv withindex/ listed/; do
    curl -sf -o /dev/null "$base/$path" || echo "GET /$path failed" >>"$2/curl.err"
  done
  curl -s -o /dev/null -r 0-99 "$base/big.bin"
  curl -s -o /dev/null -r 0-9,20-29 "$base/big.bin"
  curl -s -o /dev/null -H "If-Modified-Since: Thu, 01 Jan 2037 00:00:00 GMT" "$base/small.html"
  curl -s -o /dev/null "$base/dir"
  curl -s -o /dev/null "$base/missing"
  curl -s -o /dev/null -I "$base/small.html"
  # The server ends by a signal only; strace then writes its table.
  pkill -TERM -P $tracer
  wait $tracer
' _ "$tree" "$work" "$root/usr/bin/servedir"
[ -s "$work/curl.err" ] && fail "the server under strace did not serve every request"
# strace -c: a table whose last column names the call, between dashed lines.
awk '/^-/ { part++; next } part == 1 { print $NF }' "$work/strace.txt" | sort -u >"$work/used"
if [ ! -s "$work/used" ]; then
  fail "strace recorded no system call: $(head -c 300 "$work/strace.txt")"
else
  outside=$(comm -23 "$work/used" "$work/permitted" | tr '\n' ' ')
  if [ -n "$outside" ]; then
    fail "the unit's system-call filter refuses calls the server makes: $outside"
  else
    pass "the unit's system-call filter allows all $(wc -l <"$work/used") calls the server made"
  fi
fi
e2e_finish "install"
