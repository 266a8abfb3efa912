#!/usr/bin/env bash
# Desktop smoke test, run under xvfb-run: starts the real window against the fake model server,
# waits for the page's first paint, checks that a screenshot of the display is not blank, types a
# problem and starts it with Control+Return, waits until both agents have been asked and takes a
# screenshot of the running session (kept as docs/screenshots/desktop-running-session.png), presses
# F1 (the help item's key where the desktop shows no global menu) and waits until the page has
# received "menu:help", resizes the window from an edge and a corner, then ends the window with
# SIGTERM and expects a clean exit.
# Usage: desktop_smoke.sh KORRIN SCREEN_PROBE OUTPUT_FOLDER FAKE_MODEL_SERVER
set -euo pipefail
korrin=$1
probe=$2
out=$3
fake=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" XDG_CONFIG_HOME="$out/home/config"
export KORRIN_MODEL_HUB_URL="http://127.0.0.1:1"  # never fetch the encoder in a test

# The fake model server: the constructor answers at once, the critic drips for a minute, so the
# session is still running when the screenshot is taken.
"$fake" --port 0 > "$out/fake.out" 2> "$out/fake.err" &
fake_pid=$!
pid=
trap 'kill "$fake_pid" 2>/dev/null || true; [ -n "$pid" ] && kill "$pid" 2>/dev/null || true' EXIT
for attempt in $(seq 1 50); do
  fake_url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$out/fake.out" || true)
  [ -n "$fake_url" ] && break
  sleep 0.1
done
[ -n "$fake_url" ] || { echo "desktop_smoke: the fake model server printed no address" >&2; exit 1; }
curl -sf -X POST -H 'Content-Type: application/json' "$fake_url/_fake/script" --data-binary @- > /dev/null <<JSON
{"replies": [
  {"match": {"system": "Extrahiere"}, "reply": {"texts": ["[\"Ein Argument mit mehr als zwanzig Zeichen\"]"]}},
  {"match": {"system": "Kritiker"}, "reply": {"texts": ["Einwand: ", "Was geschieht unter Last, ", "und wer trägt die Kosten?"], "repeat": 20, "delayMs": 1500}},
  {"match": {"system": "Konstrukteur"}, "reply": {"texts": ["Vorschlag: ein Plan in drei Schritten.\n", "AKTUELLER LÖSUNGSSTAND:\n- Schritt eins\n- Schritt zwei\n", "SIGNAL: [READY_FOR_REVIEW]"]}}
]}
JSON
"$korrin" config set providerConfigs "{\"Claude\": {\"model\": \"fake-model\", \"baseUrl\": \"$fake_url\"}}"
"$korrin" config set activeProvider Claude
"$korrin" config set writeJournal false
# No keyring here: the key comes from the service's SDK variable.
export ANTHROPIC_API_KEY=smoke-test-key

"$korrin" 2> "$out/korrin.err" &
pid=$!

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

# Type a problem into the field in the middle of the window and start it.
window=$(xdotool search --sync --onlyvisible --pid "$pid" | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 0.3
xdotool type --delay 20 "Wie plane ich einen Umzug?"
xdotool key ctrl+Return
deadline=$((SECONDS + 60))
until curl -sf "$fake_url/_fake/requests" | grep -q 'analytischer Kritiker'; do
  if ((SECONDS >= deadline)); then
    echo "desktop_smoke: the critic was never asked" >&2
    cat "$out/korrin.err" >&2
    exit 1
  fi
  sleep 0.2
done
# The critic's first chunks reach the window.
sleep 2
"$probe" "$out/running-session.png"
shots="${KORRIN_SCREENSHOTS:-$here/../docs/screenshots}"
mkdir -p "$shots"
cp "$out/running-session.png" "$shots/desktop-running-session.png"

xdotool mousemove $((X + WIDTH / 2)) $((Y + 20))
sleep 0.3
xdotool key F1
wait_for "[Page] menu:help received" 30
"$probe" "$out/after-help.png"

# The frameless window resizes from its edges: a drag on the right edge widens it, a drag on the
# bottom-right corner towards the top left shrinks it, never below 1000 × 700 for the page (the
# client-side frame adds its border around that).
drag() { # FROM_X FROM_Y TO_X TO_Y
  xdotool mousemove "$1" "$2"; sleep 0.3
  xdotool mousedown 1; sleep 0.2
  xdotool mousemove $((($1 + $3) / 2)) $((($2 + $4) / 2)); sleep 0.2
  xdotool mousemove "$3" "$4"; sleep 0.3
  xdotool mouseup 1; sleep 0.5
}
eval "$(xdotool getwindowgeometry --shell "$window")"
before_width=$WIDTH
drag $((X + WIDTH - 2)) $((Y + HEIGHT / 2)) $((X + WIDTH + 118)) $((Y + HEIGHT / 2))
eval "$(xdotool getwindowgeometry --shell "$window")"
if ((WIDTH < before_width + 100)); then
  echo "desktop_smoke: a drag on the right edge left the window $before_width → $WIDTH pixels wide" >&2
  exit 1
fi
drag $((X + WIDTH - 2)) $((Y + HEIGHT - 2)) $((X + 100)) $((Y + 100))
eval "$(xdotool getwindowgeometry --shell "$window")"
if ((WIDTH < 1000 || HEIGHT < 700 || WIDTH >= before_width)); then
  echo "desktop_smoke: after a drag on the corner the window is ${WIDTH} × ${HEIGHT}" >&2
  exit 1
fi
echo "desktop_smoke: resized from the edge to ${before_width} → $((before_width + 120)), from the corner down to ${WIDTH} × ${HEIGHT}"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
kill "$fake_pid" 2>/dev/null || true
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "desktop_smoke: korrin exited with $status after SIGTERM" >&2
  cat "$out/korrin.err" >&2
  exit 1
fi
echo "desktop_smoke: the window painted the page, ran a session against the fake server, received menu:help and closed cleanly"
