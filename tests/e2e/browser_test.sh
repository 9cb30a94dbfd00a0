#!/usr/bin/env bash
# The real binary seen through headless Chromium: a page with a stylesheet,
# scripts, modules and WebAssembly; a video seeked over byte ranges; a reload
# answered 304; and a directory listing clicked through.
#
# Usage: browser_test.sh /path/to/servedir
# Installs Chromium and the Node packages when missing (before it leaves the
# host network), then runs itself again inside a network namespace of its own
# (needs root), so port 10001 of the host is never touched.
# Screenshots go to tests/browser/artefacts/.
set -u

source "$(dirname "$(realpath "$0")")/lib/prologue.sh" "$@"
suite="$repo/tests/browser"

if [ -z "${SERVEDIR_E2E_NETNS:-}" ]; then
  if ! [ -x /usr/bin/chromium ] || ! [ -x /usr/bin/chromedriver ]; then
    echo "== installing chromium and chromium-driver"
    { apt-get install -y chromium chromium-driver ||
      { apt-get update && apt-get install -y chromium chromium-driver; }; } >/dev/null ||
      { echo "FAIL: cannot install chromium"; exit 1; }
  fi
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "== installing nodejs and npm"
    { apt-get install -y nodejs npm ||
      { apt-get update && apt-get install -y nodejs npm; }; } >/dev/null ||
      { echo "FAIL: cannot install node"; exit 1; }
  fi
  if ! [ -d "$suite/node_modules/playwright-core" ]; then
    echo "== npm ci in tests/browser"
    (cd "$suite" && timeout 300 npm ci --no-audit --no-fund) ||
      { echo "FAIL: npm ci in $suite"; exit 1; }
  fi
fi
e2e_enter_netns
e2e_make_work

# A fresh copy of the site, so the server sees files of this run only. Names
# with spaces and non-ASCII letters are made here rather than kept in git.
site="$work/site"
cp -R "$suite/site" "$site"
printf 'Menu du jour\nCrème brûlée — 7 €\n' >"$site/docs/café menu.txt"
mkdir "$site/docs/old files"
printf 'Report for 2019: all figures in order.\n' >"$site/docs/old files/report 2019.txt"

e2e_start_server "$site" "$work/server.err"
if ! e2e_wait_for_port "$server_pid"; then
  echo "FAIL: server never listened; stderr: $(cat "$work/server.err")"
  exit 1
fi

artefacts="$suite/artefacts"
mkdir -p "$artefacts"
timeout 240 node "$suite/run.mjs" --base http://127.0.0.1:10001 \
  --site "$site" --artefacts "$artefacts"
status=$?

if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "FAIL: the server ended during the run"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "-- server stderr:"
  head -c 4000 "$work/server.err"
  echo "FAIL: browser end-to-end (screenshots in $artefacts)"
  exit 1
fi
echo "PASS: browser end-to-end (screenshots in $artefacts)"
exit 0
