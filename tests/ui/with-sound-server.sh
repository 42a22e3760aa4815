#!/usr/bin/env bash
# Runs a command against a private PulseAudio: a silent speaker, and a microphone that plays a
# 440 Hz tone at the pace a client asks for (a tone played into a sink of its own, read from that
# sink's monitor; module-sine-source would hand out two seconds at a time).
#   with-sound-server.sh <command> [args...]
set -euo pipefail
folder="$(mktemp -d)"
chmod 700 "$folder"
cleanup() {
    [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT
HOME="$folder" XDG_RUNTIME_DIR="$folder" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no \
    -L "module-native-protocol-unix socket=$folder/native auth-anonymous=1" \
    -L "module-null-sink sink_name=speaker" -L "module-null-sink sink_name=tone" \
    -L "module-sine sink=tone frequency=440" \
    -L "module-remap-source master=tone.monitor source_name=mic" >/dev/null 2>&1 &
server=$!
export PULSE_SERVER="unix:$folder/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source mic
pactl set-default-sink speaker
"$@"
