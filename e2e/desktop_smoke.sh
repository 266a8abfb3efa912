#!/usr/bin/env bash
# Desktop smoke test, run under xvfb-run: starts the real window, waits for the page's first
# paint, checks that a screenshot of the display is not blank, presses F1 (the help item's key
# where the desktop shows no global menu) and waits until the page has received "menu:help",
# then ends the window with SIGTERM and expects a clean exit.
# Usage: desktop_smoke.sh KORRIN SCREEN_PROBE OUTPUT_FOLDER
set -euo pipefail
korrin=$1
probe=$2
out=$3
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" XDG_CONFIG_HOME="$out/home/config"

"$korrin" 2> "$out/korrin.err" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

wait_for() { # PATTERN SECONDS
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$out/korrin.err"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "desktop_smoke: korrin ended before \"$1\"" >&2
      cat "$out/korrin.err" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "desktop_smoke: no \"$1\" within $2 s" >&2
      cat "$out/korrin.err" >&2
      exit 1
    fi
    sleep 0.2
  done
}

wait_for "[Host] page painted" 90
grep -F "[Host] page painted" "$out/korrin.err"
# The first frame may come before the page's first answers; give its text a few seconds.
for attempt in $(seq 1 20); do
  if "$probe" "$out/window.png"; then break; fi
  if [ "$attempt" -eq 20 ]; then echo "desktop_smoke: the window stays blank" >&2; exit 1; fi
  sleep 0.5
done

xdotool mousemove 700 450
sleep 0.3
xdotool key F1
wait_for "[Page] menu:help received" 30
"$probe" "$out/after-help.png"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "desktop_smoke: korrin exited with $status after SIGTERM" >&2
  cat "$out/korrin.err" >&2
  exit 1
fi
echo "desktop_smoke: the window painted the page, received menu:help and closed cleanly"
