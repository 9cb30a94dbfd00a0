# What the install tests share. Source it after tests/e2e/lib/prologue.sh.
#
#   install_skip REASON          exit 77 (skipped), saying why
#   install_need_root            skip unless root (namespaces, mounts, apt)
#   check_man_page PAGE          `man -l` renders it, warning-free, whole
#   check_unit ROOT UNIT         systemd-analyze verify and security on UNIT,
#                                with ROOT/usr laid over /usr so that the
#                                binary it names is in place

install_skip() {
  echo "SKIP: $*"
  exit 77
}

install_need_root() {
  [ "$(id -u)" -eq 0 ] || install_skip "needs root (mount namespaces, package installs)"
}

check_man_page() {
  local page=$1 text
  text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$work/man.err") || {
    fail "man -l $page failed: $(head -c 300 "$work/man.err")"
    return
  }
  if [ -s "$work/man.err" ]; then
    fail "man -l warns: $(head -c 300 "$work/man.err")"
    return
  fi
  local section missing=""
  for section in NAME SYNOPSIS DESCRIPTION LOG "EXIT STATUS" "DELIBERATE DEVIATIONS" EXAMPLE; do
    grep -q "^$section\$" <<<"$text" || missing+=" [$section]"
  done
  if [ -n "$missing" ]; then
    fail "the rendered manual page lacks the sections$missing"
  elif ! grep -q "port 10001" <<<"$text" || ! grep -q "curl" <<<"$text"; then
    fail "the rendered manual page does not name the port or show the curl example"
  else
    pass "man -l renders $(basename "$page") without warnings"
  fi
}

# The highest exposure level the unit may score; systemd-analyze prints it
# with one decimal.
max_exposure=1.5

check_unit() {
  local root=$1 unit=$2 out
  # verify checks that the binary of ExecStart= exists and is executable,
  # and that man finds the page of Documentation=: the installed tree is
  # laid over /usr in a mount namespace of this check's own.
  out=$(unshare -m bash -c '
    mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr || exit 99
    systemd-analyze verify "$2" 2>&1' _ "$root" "$unit")
  local status=$?
  if [ $status -eq 99 ]; then
    fail "cannot lay the installed tree over /usr (overlay mount)"
  elif [ $status -ne 0 ] || [ -n "$out" ]; then
    fail "systemd-analyze verify $(basename "$unit") (status $status): $out"
  else
    pass "systemd-analyze verify $(basename "$unit"): no complaint"
  fi

  out=$(systemd-analyze security --offline=yes "$unit" 2>&1)
  local level
  level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  if [ -z "$level" ]; then
    fail "systemd-analyze security printed no exposure level: $(tail -n 3 <<<"$out")"
  elif awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l <= m) }'; then
    pass "exposure level $level (at most $max_exposure)"
  else
    fail "exposure level $level is above $max_exposure: $(grep '^✗' <<<"$out")"
  fi
}
