#!/usr/bin/env bash
# Starts the program under a real X server (Xvfb), waits for its "Kestrin" window to be mapped,
# asks it to quit with SIGTERM and expects a clean exit with status 0.
#   window-starts.sh <kestrin executable>
set -euo pipefail
source "$(dirname "$0")/private-desktop.sh"
profile="$(mktemp -d)"
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$profile"' EXIT
export HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
       XDG_RUNTIME_DIR="$profile/run" DBUS_SESSION_BUS_ADDRESS=
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$1" > "$profile/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    if xwininfo -root -tree | grep -q '"Kestrin"'; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before showing its window"; cat "$profile/out.txt"; exit 1; fi
    sleep 0.2
done
xwininfo -root -tree | grep -q '"Kestrin"' || { echo "no window titled Kestrin appeared"; exit 1; }
echo "window shown"
# The first start offers the discovery window, which finds nothing in this network.
for _ in $(seq 1 50); do
    if xwininfo -root -tree | grep -q '"Cameras and Recorders on This Network"'; then break; fi
    sleep 0.2
done
xwininfo -root -tree | grep -q '"Cameras and Recorders on This Network"' || { echo "no discovery window on the first start"; exit 1; }
echo "discovery window shown"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "exit status $status"
[ "$status" -eq 0 ]
