#!/usr/bin/env bash
# Runs a test binary inside a private D-Bus session with its own unlocked gnome-keyring-daemon,
# so the vault tests meet a real Secret Service and never touch the user's keyring.
#   run-with-keyring.sh <test binary> [gtest arguments...]
set -euo pipefail
if [ -z "${KESTRIN_IN_PRIVATE_BUS:-}" ]; then
    export KESTRIN_IN_PRIVATE_BUS=1
    exec dbus-run-session -- "$0" "$@"
fi
home="$(mktemp -d)"
trap 'kill "${keyring_pid:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# --unlock creates the login keyring with this password and makes it the default collection.
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"
for _ in $(seq 1 50); do
    if printf 'probe' | secret-tool store --label=probe kestrin-probe 1 2>/dev/null; then break; fi
    sleep 0.1
done

export KESTRIN_LEGACY_ITEM='{"OLD":"legacy"}'
printf '%s' "$KESTRIN_LEGACY_ITEM" | secret-tool store --label="old vault" service Vantrel account device-passwords
export KESTRIN_PRIVATE_KEYRING=1
"$@"
