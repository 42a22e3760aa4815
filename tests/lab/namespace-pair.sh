# Sourced by the tests that search for devices: makes a pair of network namespaces named
# "$name" (the program's side and the responders' side) and removes it, and any responders,
# when the test ends. Skips the test without root or `ip netns`. Then:
#   start_responders     the lab's discovery responders answer on the device side
#   in_namespace CMD...  runs a command on the program's side
lab="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
    echo "SKIPPED [needs root and ip netns]"
    exit 0
fi
cleanup_namespaces() {
    [ -n "${serve_pid:-}" ] && kill "$serve_pid" 2>/dev/null || true
    /usr/bin/python3 "$lab/netns.py" delete "$name" >/dev/null 2>&1 || true
}
trap cleanup_namespaces EXIT
/usr/bin/python3 "$lab/netns.py" create --name "$name" >/dev/null

start_responders() {
    /usr/bin/python3 "$lab/netns.py" serve "$name" &
    serve_pid=$!
    sleep 2
}

in_namespace() {
    /usr/bin/python3 "$lab/netns.py" run "$name" -- "$@"
}
