#!/usr/bin/env bash
# Runs one real-window test script under its own X server and private D-Bus session (so the
# accessibility bus is the test's own):  run-window-test.sh <script.py> [args...]
set -euo pipefail
if [ -z "${KESTRIN_WINDOW_TEST_INNER:-}" ]; then
    export KESTRIN_WINDOW_TEST_INNER=1
    profile="$(mktemp -d)"
    trap 'rm -rf "$profile"' EXIT
    export HOME="$profile" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
           XDG_RUNTIME_DIR="$profile/run" XDG_CACHE_HOME="$profile/cache" GSETTINGS_BACKEND=memory \
           NO_AT_BRIDGE=0
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x900x24" "$0" "$@"
fi
exec /usr/bin/python3 "$@"
