#!/usr/bin/env bash
# The Debian package, built from this tree: its fields and dependencies,
# its files (unpacked with dpkg -x), the manual page, the unit, lintian, the
# packaged binary serving a file, the maintainer scripts (the service
# enabled on installation, started only where systemd runs, stopped on
# removal), and the package installed on a booted Debian system.
#
#   bash package_test.sh REPO BUILD_DIR
set -uo pipefail
build=$(realpath "${2:?usage: $0 REPO BUILD_DIR}")
source "$(realpath "${1:?}")/tests/e2e/lib/prologue.sh" "$build/servedir"
source "$repo/tests/install/lib.sh"
install_need_root
for tool in dpkg-buildpackage dh lintian systemd-analyze man unshare curl; do
  command -v "$tool" >/dev/null || install_skip "$tool is not installed"
done
e2e_make_work

deb=$(bash "$repo/scripts/package.sh" "$work/deb" 2>"$work/package.err" | tail -n 1)
if [ ! -f "$deb" ]; then
  fail "scripts/package.sh built no package: $(tail -n 20 "$work/package.err")"
  e2e_finish "package"
fi
pass "builds $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
depends=$(field Depends)
# shlibdeps: the C and C++ run-time libraries the binary links, with versions.
if [[ $depends == *"libc6 (>="* && $depends == *"libstdc++6 (>="* ]]; then
  pass "depends on its shared libraries: $depends"
else
  fail "Depends lacks the shared libraries: '$depends'"
fi
[ "$(field Package)" = servedir ] || fail "package name: $(field Package)"
[ -n "$(field Description)" ] || fail "no Description"

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/servedir usr/share/man/man1/servedir.1.gz lib/systemd/system/servedir.service \
  usr/share/doc/servedir/copyright; do
  [ -f "$root/$file" ] && pass "ships /$file" || fail "the package lacks /$file"
done
check_man_page "$root/usr/share/man/man1/servedir.1.gz"
check_unit "$root" "$root/lib/systemd/system/servedir.service"

# lintian: nothing at error, warning or info level (overrides say why).
if lintian --fail-on error,warning,info --info "$deb" >"$work/lintian.out" 2>&1; then
  pass "lintian has no complaint"
else
  fail "lintian: $(grep -v '^running with root' "$work/lintian.out" | grep -v '^N:' | head -n 20)"
fi

# The packaged binary serves, in a network namespace of its own.
mkdir -p "$work/site"
echo "from the package" >"$work/site/hello.txt"
got=$(unshare -n bash -c '
  ip link set lo up
  (cd "$1" && exec "$2") >/dev/null 2>&1 &
  for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/10001) 2>/dev/null && break; sleep 0.1; done
  curl -s http://127.0.0.1:10001/hello.txt
  kill $!' _ "$work/site" "$root/usr/bin/servedir")
[ "$got" = "from the package" ] && pass "the packaged binary serves a file" ||
  fail "the packaged binary served '$got'"

# The maintainer scripts, run as dpkg runs them, in a mount namespace whose
# /etc/systemd, /var/lib/systemd and /run/systemd are empty scratch folders,
# with the package's files laid over /usr (/lib is /usr/lib here) and a
# systemctl that records what it is asked. Where systemd runs is told by
# /run/systemd/system, made for the first argument 1.
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/fake"
cat >"$work/fake/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
case " $* " in
  *" --root="*) exec /bin/systemctl "$@" ;; # works on the unit files alone
  *" is-enabled "*) echo enabled ;;
esac
exit 0
FAKE
printf '#!/bin/sh\nexit 0\n' >"$work/fake/policy-rc.d"
chmod +x "$work/fake/systemctl" "$work/fake/policy-rc.d"
maintainer_scripts() {  # SYSTEMD(0/1) LOG SCRIPT ARG [SCRIPT ARG ...] -> what the scripts said
  unshare -m bash -c '
    systemd=$1 control=$2 root=$3 fake=$4
    export SYSTEMCTL_LOG=$5
    shift 5
    mkdir -p "$root/merged/lib"
    cp -a "$root/usr/." "$root/merged/"
    cp -a "$root/lib/." "$root/merged/lib/"
    mount -t overlay overlay -o "lowerdir=$root/merged:/usr" /usr || exit 99
    for dir in /etc/systemd /var/lib/systemd /run/systemd; do
      mkdir -p "$dir" && mount -t tmpfs tmpfs "$dir" || exit 99
    done
    mkdir -p /etc/systemd/system
    [ "$systemd" = 1 ] && mkdir -p /run/systemd/system
    # A policy that forbids starting services (as container builds have)
    # gives way to one that allows it, as on a server.
    [ -e /usr/sbin/policy-rc.d ] && { mount --bind "$fake/policy-rc.d" /usr/sbin/policy-rc.d || exit 99; }
    export PATH="$fake:$PATH" DPKG_MAINTSCRIPT_PACKAGE=servedir
    status=0
    while [ $# -gt 0 ]; do
      DPKG_MAINTSCRIPT_NAME=$1 sh "$control/$1" "$2" || status=$?
      shift 2
    done
    [ -L /etc/systemd/system/multi-user.target.wants/servedir.service ] && echo "(enabled)"
    exit $status' _ "$1" "$work/control" "$root" "$work/fake" "$2" "${@:3}" 2>&1
}
for systemd in 0 1; do
  where=$([ $systemd = 1 ] && echo "where systemd runs" || echo "without systemd")
  log=$work/systemctl.$systemd
  : >"$log"
  out=$(maintainer_scripts $systemd "$log" postinst configure)
  status=$?
  if [ $status -ne 0 ]; then
    fail "postinst configure $where: status $status: $out"
    continue
  fi
  # Enabling says which link it made, as for every service package; any
  # other word is a complaint.
  [ "$(grep -v '^Created symlink .*servedir.service' <<<"$out")" = "(enabled)" ] &&
    pass "postinst enables the service $where, quietly" ||
    fail "postinst $where: expected the unit enabled and nothing said, got '$out'"
  if [ $systemd = 1 ]; then
    grep -q "start servedir.service" "$log" && pass "postinst starts the service where systemd runs" ||
      fail "postinst did not start the service where systemd runs: $(tr '\n' ';' <"$log")"
  else
    grep -q "start" "$log" && fail "postinst started the service without systemd: $(tr '\n' ';' <"$log")"
  fi
done
: >"$log"
out=$(maintainer_scripts 1 "$log" prerm remove)
grep -q "stop servedir.service" "$log" && pass "prerm stops the service where systemd runs" ||
  fail "prerm remove did not stop the service: $out $(tr '\n' ';' <"$log")"

# The package on a running system: a minimal Debian 12 made with debootstrap
# and booted with systemd-nspawn in a network namespace of its own. There the
# service is enabled on installation but skipped while /srv/www is missing,
# then serves it as a user made up at start, with no capabilities, no new
# privileges and its system-call filter in force, and stops on removal.
live_system() {
  local os=$work/os
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$os" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1; then
    echo "SKIP (running system): debootstrap could not make one: $(tail -n 1 "$work/debootstrap.log")"
    return
  fi
  cp "$deb" "$os/root/servedir.deb"  # (the system mounts its own /tmp)
  systemd-nspawn -D "$os" -b -q --private-network --register=no --keep-unit >"$work/boot.log" 2>&1 &
  local nspawn=$!
  echo "$nspawn" >>"$work/pids"
  local init="" i
  for i in $(seq 100); do
    init=$(pgrep -P "$nspawn" -x systemd) && break
    sleep 0.1
  done
  if [ -z "$init" ]; then
    fail "the system did not boot: $(tail -n 5 "$work/boot.log")"
    return
  fi
  inside() { nsenter -t "$init" -a "$@"; }
  local state
  for i in $(seq 600); do  # until its manager answers and start-up has ended
    state=$(nsenter -t "$init" -a systemctl is-system-running 2>&1)
    case $state in running | degraded) break ;; esac
    sleep 0.1
  done
  case $state in
    running | degraded) pass "a Debian 12 system booted with systemd ($state)" ;;
    *)
      fail "the booted system is $state: $(tail -n 5 "$work/boot.log")"
      return
      ;;
  esac

  local out
  out=$(inside dpkg -i /root/servedir.deb 2>&1) || fail "dpkg -i on the running system: $out"
  grep -qi "fail\|error" <<<"$out" && fail "dpkg -i complains without /srv/www: $out"
  [ "$(inside systemctl is-enabled servedir)" = enabled ] && pass "installed: the service is enabled" ||
    fail "installed: the service is not enabled"
  [ "$(inside systemctl show -P ConditionResult servedir)" = no ] &&
    [ "$(inside systemctl is-active servedir)" = inactive ] &&
    pass "without /srv/www the service is skipped, not failed" ||
    fail "without /srv/www: $(inside systemctl status servedir 2>&1 | head -n 5)"

  mkdir -p "$os/srv/www/dir"
  head -c 300000 /dev/urandom >"$os/srv/www/blob.bin"
  chmod 0644 "$os/srv/www/blob.bin"
  inside systemctl start servedir
  for i in $(seq 50); do
    nsenter -t "$init" -n curl -sf -o "$work/fetched" http://127.0.0.1:10001/blob.bin && break
    sleep 0.1
  done
  cmp -s "$os/srv/www/blob.bin" "$work/fetched" && pass "the service serves /srv/www" ||
    fail "the service did not serve /srv/www: $(inside journalctl -u servedir --no-pager 2>&1 | tail -n 5)"
  nsenter -t "$init" -n curl -sf -o /dev/null -r 10-20,30-40 http://127.0.0.1:10001/blob.bin &&
    nsenter -t "$init" -n curl -sf -o /dev/null http://127.0.0.1:10001/dir/ ||
    fail "a range or a listing failed under the unit"
  # A call the filter refused would have ended the process.
  [ "$(inside systemctl is-active servedir)" = active ] || fail "the service ended while serving"

  local pid status
  pid=$(inside systemctl show -P MainPID servedir)
  status=$(inside cat "/proc/$pid/status")
  local uid caps nnp seccomp
  uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
  caps=$(awk '/^CapEff:/ {print $2}' <<<"$status")
  nnp=$(awk '/^NoNewPrivs:/ {print $2}' <<<"$status")
  seccomp=$(awk '/^Seccomp:/ {print $2}' <<<"$status")
  # Dynamic users are taken from 61184-65519.
  if [ "${uid:-0}" -ge 61184 ] && [ "$uid" -le 65519 ] && [ "$caps" = 0000000000000000 ] &&
    [ "$nnp" = 1 ] && [ "$seccomp" = 2 ]; then
    pass "the server runs as dynamic user $uid, no capabilities, no new privileges, filtered calls"
  else
    fail "the server's sandbox: uid $uid, CapEff $caps, NoNewPrivs $nnp, Seccomp $seccomp"
  fi

  out=$(inside dpkg -r servedir 2>&1) || fail "dpkg -r: $out"
  [ "$(inside systemctl is-active servedir)" != active ] &&
    ! nsenter -t "$init" -n curl -s -o /dev/null http://127.0.0.1:10001/ &&
    pass "removed: the service stopped" || fail "removed: the service still serves"
  inside systemctl poweroff
  for i in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
}
if command -v debootstrap >/dev/null && command -v systemd-nspawn >/dev/null && command -v nsenter >/dev/null; then
  live_system
else
  echo "SKIP (running system): debootstrap or systemd-nspawn is not installed"
fi
e2e_finish "package"
