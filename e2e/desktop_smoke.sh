#!/usr/bin/env bash
# Desktop smoke test, run under xvfb-run: starts the real window against the fake model server,
# waits for the page's first paint, checks that a screenshot of the display is not blank, types a
# problem and starts it with Control+Return, waits until both agents have been asked and takes a
# screenshot of the running session (kept as docs/screenshots/desktop-running-session.png); then,
# with the session running underneath, chooses the application menu's "Korrin Help", switches the
# help to English, chooses the menu item again (the help stays as it is), closes it, opens it from
# the status bar's help button (German again) and with F1 (the help item's key where the desktop
# shows no global menu); opens the settings and chooses the journal folder in the desktop's folder
# chooser, opens the knowledge base, aborts the session and saves its summary through the save
# dialog; resizes the window from an edge and a corner, then ends the window with SIGTERM and
# expects a clean exit.
#
# The window is driven as a person would, with the pointer and the keyboard (xdotool), and read as
# a screen reader reads it: buttons, dialogs and fields are found by their role and accessible
# name on the accessibility bus, where WebKit shows the page with screen positions. So the script
# runs on a private session bus that offers only the accessibility bus (no keyring), which it
# starts itself. Native dialogs (the folder chooser, the save dialog) are found the same way, by
# their titles; `choose_in_file_chooser` answers one with a path.
# Usage: desktop_smoke.sh KORRIN SCREEN_PROBE OUTPUT_FOLDER FAKE_MODEL_SERVER
set -euo pipefail
korrin=$1
probe=$2
out=$3
fake=$4
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KORRIN_SMOKE_BUS:-}" ]; then
  rm -rf "$out"
  mkdir -p "$out/bus-services"
  printf '[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n' > "$out/bus-services/org.a11y.Bus.service"
  cat > "$out/bus.conf" <<XML
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$out/bus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
  KORRIN_SMOKE_BUS=1 exec dbus-run-session --config-file="$out/bus.conf" -- "$0" "$@"
fi

mkdir -p "$out/home/config/glib-2.0/settings" "$out/chosen"
export HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" XDG_CONFIG_HOME="$out/home/config"
export KORRIN_MODEL_HUB_URL="http://127.0.0.1:1"  # never fetch the encoder in a test
# GTK's file dialogs open in the current folder (not "Recent", where a typed path does nothing)
# and keep their settings in the test's home.
export GSETTINGS_BACKEND=keyfile
printf "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n" > "$out/home/config/glib-2.0/settings/keyfile"

# The page as the accessibility bus shows it, the application menu as GTK exports it, and the
# page's fixed texts as its modules hold them.
cat > "$out/page.py" <<'PY'
import json, re, sys, time
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib


def nodes(keep):
    found = []

    def walk(node, depth):
        if node is None or depth > 80:
            return
        try:
            if keep(node):
                found.append(node)
            count = node.get_child_count()
        except GLib.Error:
            return  # an element that went away while it was read
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except GLib.Error:
                continue  # a child that went away while it was read (a dialog closing)
            walk(child, depth + 1)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        walk(desktop.get_child_at_index(i), 0)
    return found


def shown(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def name_fits(have, wanted):
    # "~TEXT" asks for a name that holds TEXT (a label's other text, in the case its style gives,
    # may stand around it); any other NAME for exactly that name.
    return wanted is None or (wanted[1:] in have if wanted.startswith("~") else have == wanted)


def named(role, name=None):
    return nodes(lambda node: node.get_role_name() == role and name_fits(node.get_name(), name) and shown(node))


def focused_field(seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        fields = nodes(lambda node: node.get_state_set().contains(Atspi.StateType.FOCUSED)
                       and node.get_state_set().contains(Atspi.StateType.EDITABLE))
        if fields:
            return fields[0]
        if time.monotonic() > deadline:
            sys.exit(f"page.py: no text field has the focus after {seconds} s")
        time.sleep(0.2)


def wait(role, name, seconds, present):
    deadline = time.monotonic() + seconds
    while True:
        found = named(role, name)
        if present and found:
            box = found[0].get_extents(Atspi.CoordType.SCREEN)
            print(box.x + box.width // 2, box.y + box.height // 2)
            return
        if not present and not found:
            return
        if time.monotonic() > deadline:
            others = ", ".join(repr(node.get_name()) for node in named(role))
            sys.exit(f"page.py: {'no' if present else 'still a'} {role} {name!r} after {seconds} s (shown: {others})")
        time.sleep(0.2)


def texts():
    return [Atspi.Text.get_text(node, 0, -1) for node in nodes(lambda node: "Text" in node.get_interfaces() and shown(node))]


def call(bus, name, path, interface, method, args, reply, timeout=10000):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE, timeout, None).unpack()


def exports_menu(bus, name, path):
    # Not every connection of the process answers (the accessibility bridge's does not).
    try:
        return "org.gtk.Menus" in call(bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", None, "(s)", 2000)[0]
    except GLib.Error:
        return False


def choose_menu_item(pid, path, label):
    # The application's connection on the session bus, its exported menu bar, and in it the item
    # with that label; then the item's own action, as a click on the item would run it.
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    dbus = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
    names = call(bus, *dbus, "ListNames", None, "(as)")[0]
    ours = [n for n in names if n.startswith(":") and call(bus, *dbus, "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)), "(u)")[0] == pid]
    owner = next((n for n in ours if exports_menu(bus, n, path + "/menus/menubar")), None)
    if owner is None:
        sys.exit(f"page.py: process {pid} exports no menu bar at {path}")
    items, groups, asked = [], [0], set()
    while groups:
        group = groups.pop()
        asked.add(group)
        for _, _, entries in call(bus, owner, path + "/menus/menubar", "org.gtk.Menus", "Start",
                                  GLib.Variant("(au)", ([group],)), "(a(uuaa{sv}))")[0]:
            for entry in entries:
                items.append(entry)
                for link in (":section", ":submenu"):
                    if link in entry and entry[link][0] not in asked:
                        groups.append(entry[link][0])
    item = next((i for i in items if i.get("label") == label), None)
    if item is None:
        sys.exit(f"page.py: the menu has no item {label!r}: {[i.get('label') for i in items]}")
    scope, action = item["action"].split(".", 1)
    assert scope == "app", item
    call(bus, owner, path, "org.gtk.Actions", "Activate", GLib.Variant("(sava{sv})", (action, [], {})), "()")
    print(item["action"])


def text(module, key, language=None):
    source = open(module, encoding="utf-8").read()
    if language:
        source = source[source.index(f"\n  {language}: {{"):]
    match = re.search(rf'(?:export const {key} =|"{key}":) ("(?:[^"\\]|\\.)*")', source)
    if not match:
        sys.exit(f"page.py: no text {key} in {module}")
    print(json.loads(match.group(1)))


command, args = sys.argv[1], sys.argv[2:]
if command == "wait":  # ROLE NAME [SECONDS]: the centre of the first shown match, "X Y" (NAME: "~TEXT" for a name holding TEXT)
    wait(args[0], args[1], float(args[2]) if len(args) > 2 else 30, True)
elif command == "gone":  # ROLE NAME [SECONDS]: returns once none is shown
    wait(args[0], args[1], float(args[2]) if len(args) > 2 else 30, False)
elif command == "dump":  # every shown element: role, name and its own text (to write a new step)
    for node in nodes(shown):
        own = Atspi.Text.get_text(node, 0, -1) if "Text" in node.get_interfaces() else ""
        print(node.get_role_name(), repr(node.get_name()), repr(own[:120]))
elif command == "length":  # PREFIX: the length of the longest shown text that begins with PREFIX, or 0
    print(max((len(t) for t in texts() if t.startswith(args[0])), default=0))
elif command == "field":  # the text of the focused text field
    print(Atspi.Text.get_text(focused_field(), 0, -1))
elif command == "fill":  # TEXT: replaces the focused field's text at once (no completion in between)
    field = focused_field()
    Atspi.EditableText.set_text_contents(field, args[0])
    if Atspi.Text.get_text(field, 0, -1) != args[0]:
        sys.exit("page.py: the field did not take the text")
elif command == "menu":  # PID OBJECT_PATH LABEL
    choose_menu_item(int(args[0]), args[1], args[2])
elif command == "text":  # MODULE KEY [LANGUAGE]
    text(*args)
else:
    sys.exit(f"page.py: unknown command {command}")
PY
page() { /usr/bin/python3 "$out/page.py" "$@"; }
shell_text() { page text "$here/../ui/shell/texts.ts" "$1"; }
help_text() { page text "$here/../ui/app/help_texts.ts" "$2" "$1"; }
settings_text() { page text "$here/../ui/settings/texts.ts" "$1"; }
knowledge_text() { page text "$here/../ui/knowledge/texts.ts" "$1"; }
summary_text() { page text "$here/../ui/journal/texts.ts" "$1"; }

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
  {"match": {"user": "technischer Redakteur"}, "reply": {"texts": ["## Ergebnis\n", "Ein Plan in drei Schritten."]}},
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

# Started in the folder that file dialogs open in.
(cd "$out/chosen" && exec "$korrin") 2> "$out/korrin.err" &
pid=$!

fail() {
  echo "desktop_smoke: $*" >&2
  cat "$out/korrin.err" >&2
  exit 1
}

wait_for() { # PATTERN SECONDS [COUNT]: until the log holds the line COUNT times (default once)
  local deadline=$((SECONDS + $2))
  until [ "$(grep -scF -- "$1" "$out/korrin.err" || true)" -ge "${3:-1}" ]; do
    kill -0 "$pid" 2>/dev/null || fail "korrin ended before \"$1\""
    ((SECONDS < deadline)) || fail "no \"$1\" (${3:-1} times) within $2 s"
    sleep 0.2
  done
}

# Clicks the element with that accessibility role and name in the middle.
click() { # ROLE NAME
  local at
  at=$(page wait "$1" "$2") || fail "nothing to click: $1 \"$2\""
  # shellcheck disable=SC2086 # "X Y"
  xdotool mousemove $at click 1
}

# Answers the native file dialog titled TITLE with PATH, put into its location field (a folder
# chooser opens that field with Control+L; a save dialog has its name field focused), then Return.
# For a save dialog it first prints the name that the dialog suggested.
choose_in_file_chooser() { # TITLE PATH
  page wait "file chooser" "$1" > /dev/null || fail "no file dialog \"$1\""
  # No window manager hands the new dialog the keyboard: the window keeps it until given away.
  xdotool windowfocus --sync "$(xdotool search --sync --name "^$1\$" | head -n 1)"
  if [ -d "$2" ]; then
    xdotool key ctrl+l
    sleep 0.3
  else
    page field
  fi
  page fill "$2" || fail "the file dialog \"$1\" did not take $2"
  xdotool key Return
  page gone "file chooser" "$1" > /dev/null || fail "the file dialog \"$1\" stayed open"
}

# Takes the screenshot NAME once a good part of the screen differs from the earlier screenshot
# BEFORE: the page draws a change (a panel over the window) a little after its elements exist.
screenshot_when_changed() { # NAME BEFORE
  for attempt in $(seq 1 30); do
    "$probe" "$out/$1" "$2" 0.3 > /dev/null && return 0
    sleep 0.3
  done
  fail "the screen did not change for $1"
}

wait_for "[Host] page painted" 90
grep -F "[Host] page painted" "$out/korrin.err"
# The first frame may come before the page's first answers; give its text a few seconds.
for attempt in $(seq 1 20); do
  if "$probe" "$out/window.png"; then break; fi
  if [ "$attempt" -eq 20 ]; then echo "desktop_smoke: the window stays blank" >&2; exit 1; fi
  sleep 0.5
done

# Type a problem into the field and start it.
window=$(xdotool search --sync --onlyvisible --pid "$pid" | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
click entry "$(shell_text problemPlaceholder)"
sleep 0.3
xdotool type --delay 20 "Wie plane ich einen Umzug?"
xdotool key ctrl+Return
deadline=$((SECONDS + 60))
until curl -sf "$fake_url/_fake/requests" | grep -q 'analytischer Kritiker'; do
  ((SECONDS < deadline)) || fail "the critic was never asked"
  sleep 0.2
done
# The critic's first chunks reach the window.
critic_start="Einwand: "
deadline=$((SECONDS + 30))
until (($(page length "$critic_start") > 0)); do
  ((SECONDS < deadline)) || fail "the critic's reply never showed"
  sleep 0.3
done
"$probe" "$out/running-session.png"
shots="${KORRIN_SCREENSHOTS:-$here/../docs/screenshots}"
mkdir -p "$shots"
cp "$out/running-session.png" "$shots/desktop-running-session.png"

# The help, over the running session: from the application menu (whose bar the window does not
# show here, so its item is chosen through the menu GTK exports), in German on its first section.
critic_length=$(page length "$critic_start")
help_de=$(help_text de title)
help_en=$(help_text en title)
"$probe" "$out/before-help.png" > /dev/null
chosen=$(page menu "$pid" /app/korrin/desktop "Korrin Help") || fail "the menu item \"Korrin Help\" could not be chosen"
echo "desktop_smoke: chose \"Korrin Help\" ($chosen)"
wait_for "[Page] menu:help received" 30 1
page wait dialog "$help_de" > /dev/null || fail "the menu opened no help"
screenshot_when_changed help.png "$out/before-help.png"
cp "$out/help.png" "$shots/desktop-help.png"
# In English; the menu item again changes nothing.
click "push button" "$(help_text de langToggle)"
page wait dialog "$help_en" > /dev/null || fail "the help did not switch to English"
page menu "$pid" /app/korrin/desktop "Korrin Help" > /dev/null
wait_for "[Page] menu:help received" 30 2
sleep 0.5
page wait dialog "$help_en" 1 > /dev/null || fail "choosing \"Korrin Help\" again changed the open help"
click "push button" "$(help_text en close)"
page gone dialog "$help_en" > /dev/null || fail "the help stayed open after \"$(help_text en close)\""
# The status bar's button opens it again, in German; so does F1.
click "push button" "$(shell_text helpTooltip)"
page wait dialog "$help_de" > /dev/null || fail "the help button opened no help in German"
click "push button" "$(help_text de close)"
page gone dialog "$help_de" > /dev/null || fail "the help stayed open after \"$(help_text de close)\""
xdotool key F1
wait_for "[Page] menu:help received" 30 3
page wait dialog "$help_de" > /dev/null || fail "F1 opened no help"
click "push button" "$(help_text de close)"
page gone dialog "$help_de" > /dev/null || fail "the help stayed open"
# The session went on underneath: the critic's reply has grown since the help first opened.
deadline=$((SECONDS + 30))
until (($(page length "$critic_start") > critic_length)); do
  ((SECONDS < deadline)) || fail "the critic's reply stopped growing while the help was open"
  sleep 0.5
done

# The settings panel: the journal's folder is chosen in the desktop's folder chooser and stored
# with "Speichern".
mkdir -p "$out/chosen/journal"
click "push button" "$(shell_text settingsTooltip)"
page wait dialog "$(settings_text panelTitle)" > /dev/null || fail "the gear button opened no settings"
click "page tab" "Journal"
click "check box" "~$(settings_text journalToggleText)"
click "push button" "$(settings_text chooseFolder)"
choose_in_file_chooser "$(settings_text folderDialogTitle)" "$out/chosen/journal"
"$probe" "$out/settings.png" > /dev/null
cp "$out/settings.png" "$shots/desktop-settings.png"
click "push button" "$(settings_text saveButton)"
deadline=$((SECONDS + 10))
until "$korrin" config show 2> /dev/null | grep -qF "\"outputPath\": \"$out/chosen/journal\""; do
  ((SECONDS < deadline)) || fail "the folder chosen in the dialog was not stored"
  sleep 0.3
done
# Escape closes it ("Abbrechen" is also the running session's button, under the panel).
xdotool key Escape
page gone dialog "$(settings_text panelTitle)" > /dev/null || fail "the settings stayed open"

# The knowledge base browser opens from the status bar and closes by its "✕".
click "push button" "$(shell_text knowledgeTooltip)"
page wait dialog "$(knowledge_text overviewTitle)" > /dev/null || fail "the light bulb opened no knowledge base"
click "push button" "$(shell_text closeButton)"
page gone dialog "$(knowledge_text overviewTitle)" > /dev/null || fail "the knowledge base stayed open"

# The summary of the session, once it is aborted: generated, then saved through the desktop's
# save dialog to the path given there.
click "push button" "$(shell_text abortButton)"
click "push button" "$(shell_text summaryButton)"
page wait dialog "$(summary_text summaryTitle)" > /dev/null || fail "no summary panel"
click "push button" "$(summary_text generateButton)"
page wait "push button" "$(summary_text regenerateButton)" > /dev/null || fail "the summary was not generated"
click "push button" "$(summary_text saveButton)"
suggested=$(choose_in_file_chooser "Zusammenfassung speichern" "$out/chosen/summary.md")
echo "desktop_smoke: the save dialog suggested \"$suggested\""
deadline=$((SECONDS + 10))
until [ -s "$out/chosen/summary.md" ]; do
  ((SECONDS < deadline)) || fail "the summary was not written where the save dialog said"
  sleep 0.3
done
head -n 1 "$out/chosen/summary.md" | grep -qF "# Wie plane ich einen Umzug?" || fail "the saved summary is not the session's document"
grep -qF "Ein Plan in drei Schritten." "$out/chosen/summary.md" || fail "the saved summary lacks the generated text"
click "push button" "$(shell_text closeButton)"
page gone dialog "$(summary_text summaryTitle)" > /dev/null || fail "the summary stayed open"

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
# The web engine keeps its data in Korrin's folders, none in a folder named after the program.
[ -d "$XDG_DATA_HOME/app.korrin.desktop/webkit" ] || { echo "desktop_smoke: no web engine folder in the app data" >&2; exit 1; }
[ ! -e "$XDG_DATA_HOME/korrin" ] || { echo "desktop_smoke: the web engine wrote $XDG_DATA_HOME/korrin" >&2; exit 1; }
kill "$fake_pid" 2>/dev/null || true
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "desktop_smoke: korrin exited with $status after SIGTERM" >&2
  cat "$out/korrin.err" >&2
  exit 1
fi
echo "desktop_smoke: the window painted the page, ran a session against the fake server, opened the help from the menu, its button and F1, chose the journal folder in the folder chooser, opened the knowledge base, saved a summary through the save dialog, and closed cleanly"
