#!/usr/bin/env bash
# The discovery window end to end, only ever inside a pair of network namespaces made here:
# the lab's responders answer in one; the program, its X server, its session bus and its
# accessibility bus all live in the other, where the first start's search may run.
#   discovery-window.sh <kestrin executable>
set -euo pipefail
lab="$(cd "$(dirname "${BASH_SOURCE[0]}")/../lab" && pwd)"
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kestrin="$1"
name="dwn$$"
if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "SKIPPED [needs root and ip netns]"
    exit 0
fi
cleanup() {
    [ -n "${serve_pid:-}" ] && kill "$serve_pid" 2>/dev/null || true
    /usr/bin/python3 "$lab/netns.py" delete "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT

/usr/bin/python3 "$lab/netns.py" create --name "$name" >/dev/null
/usr/bin/python3 "$lab/netns.py" serve "$name" &
serve_pid=$!
sleep 2
/usr/bin/python3 "$lab/netns.py" run "$name" -- \
    "$ui/run-window-test.sh" "$ui/discovery_window_test.py" "$kestrin"
