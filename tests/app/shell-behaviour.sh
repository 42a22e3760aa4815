#!/usr/bin/env bash
# The program as a desktop program, under a real X server in a network of its own: "--background"
# shows no window; a second launch brings the first one's window forward and ends, a second
# "--background" ends quietly, one process stays; closing the window quits without door
# stations and keeps the program running (minimized, as there is no tray here) with one.
#   shell-behaviour.sh <kestrin executable>
set -euo pipefail
source "$(dirname "$0")/private-desktop.sh"
program="$1"
profile="$(mktemp -d)"
# This test's own instances: another copy of the program may be running on the machine (a
# developer's window, a bench), and it is neither counted nor ended here.
own_instances() {
    for pid in $(pgrep -f "^$program"); do
        grep -qzxF "HOME=$profile" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
    done
    true
}
trap 'kill -TERM $(own_instances) 2>/dev/null || true; rm -rf "$profile"' EXIT
export HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
       XDG_RUNTIME_DIR="$profile/run" DBUS_SESSION_BUS_ADDRESS=
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/Kestrin"

fail() { echo "FAIL: $*"; exit 1; }
window_shown() { xwininfo -root -tree | grep -q '"Kestrin"'; }
wait_for() { # condition, what
    for _ in $(seq 1 75); do if eval "$1"; then return 0; fi; sleep 0.2; done
    fail "timed out waiting for $2"
}
instances() { own_instances | wc -l; }

# Hidden start: no window, and no discovery window either.
"$program" --background > "$profile/first.txt" 2>&1 &
first=$!
sleep 3
kill -0 "$first" || fail "the background start ended"
window_shown && fail "a window appeared for --background"
echo "background start: no window"

# A second plain launch hands over to the first and ends with status 0.
timeout 20 "$program" > "$profile/second.txt" 2>&1 || fail "the second launch did not end with 0"
wait_for window_shown "the first instance's window"
timeout 20 "$program" --background || fail "the second background launch did not end with 0"
[ "$(instances)" -eq 1 ] || fail "$(instances) instances run"
echo "second launches handed over"

# Closing the window without door stations quits.
wid="$(xdotool search --onlyvisible --name '^Kestrin$' | head -n 1)"
xdotool windowfocus --sync "$wid" key ctrl+w
wait_for '! kill -0 "$first" 2>/dev/null' "the program to quit after closing"
wait "$first" || fail "the program ended with a failure"
echo "closing without door stations quit"

# With a door station, closing keeps the program (minimized without a tray) and says so once.
cat > "$XDG_DATA_HOME/Kestrin/devices.json" <<'JSON'
[{"id": "D1", "name": "Front door", "host": "127.0.0.1", "brand": "dahua", "isDoorStation": true}]
JSON
"$program" > "$profile/third.txt" 2>&1 &
third=$!
wait_for window_shown "the window"
wid="$(xdotool search --onlyvisible --name '^Kestrin$' | head -n 1)"
xdotool windowfocus --sync "$wid" key ctrl+w
sleep 2
kill -0 "$third" || fail "the program quit although a door station is saved"
grep -q "toldAboutMenuBar=true" "$XDG_CONFIG_HOME/Kestrin/Kestrin.conf" || fail "the user was not told"
echo "closing with a door station kept it running"
kill -TERM "$third"
wait "$third" || fail "the program ended with a failure after SIGTERM"
echo "done"
