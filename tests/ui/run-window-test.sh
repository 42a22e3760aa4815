#!/usr/bin/env bash
# Runs one real-window test script under its own X server and private D-Bus session (so the
# accessibility bus is the test's own):  run-window-test.sh [--wayland] <script.py> [args...]
# With --wayland the display is a headless Wayland compositor (weston) instead, with no X
# server at all, so that Qt has only its Wayland plugin to choose. A machine on which weston
# cannot start at all gets exit status 77 (skipped).
set -euo pipefail
wayland=()
if [ "${1:-}" = "--wayland" ]; then
    wayland=(--wayland)
    shift
fi
if [ -z "${KESTRIN_WINDOW_TEST_INNER:-}" ]; then
    export KESTRIN_WINDOW_TEST_INNER=1
    profile="$(mktemp -d)"
    trap 'rm -rf "$profile"' EXIT
    export HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
           XDG_RUNTIME_DIR="$profile/run" XDG_CACHE_HOME="$profile/cache" GSETTINGS_BACKEND=memory \
           NO_AT_BRIDGE=0
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    if [ ${#wayland[@]} -gt 0 ]; then
        exec dbus-run-session -- "$0" "${wayland[@]}" "$@"
    fi
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x900x24" "$0" "$@"
fi
if [ ${#wayland[@]} -eq 0 ]; then
    exec /usr/bin/python3 "$@"
fi

command -v weston >/dev/null || { echo "weston is not installed (scripts/install-deps.sh)" >&2; exit 1; }
# Nothing may lead Qt to X11, nor pick its plugin for it.
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM
socket="$XDG_RUNTIME_DIR/kestrin-wayland-test"
log="$HOME/weston.log"
# The pixman renderer composes real pictures of the windows (the headless default draws none);
# --debug lets weston-screenshooter read them. The compositor is the test's own.
weston --backend=headless-backend.so --socket="${socket##*/}" --use-pixman --debug \
       --width=1600 --height=900 --idle-time=0 --no-config --log="$log" &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true; wait "$compositor" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$compositor" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$socket" ]; then
    echo "SKIPPED: weston's headless compositor did not start on this machine; its log:" >&2
    cat "$log" >&2 || true
    exit 77
fi
# A full path: the demo devices' profile brings an XDG_RUNTIME_DIR of its own, against which
# a bare socket name would no longer resolve.
export WAYLAND_DISPLAY="$socket"
status=0
/usr/bin/python3 "$@" || status=$?
exit "$status"
