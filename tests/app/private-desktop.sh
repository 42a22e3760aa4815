# Sourced by the shell tests of the window: runs the calling script again in a network namespace
# of its own (with no device saved, the program searches the local network on its first start)
# and under a fresh X server.
if [ -z "${KESTRIN_PRIVATE_NET:-}" ]; then
    export KESTRIN_PRIVATE_NET=1
    if unshare --net true 2>/dev/null; then exec unshare --net -- "$0" "$@"; fi
    exec unshare --net --map-root-user -- "$0" "$@"
fi
if [ -z "${KESTRIN_UNDER_XVFB:-}" ]; then
    export KESTRIN_UNDER_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
