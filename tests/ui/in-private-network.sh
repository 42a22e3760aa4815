#!/usr/bin/env bash
# Runs a command in a network namespace of its own (loopback only), for window tests whose
# program could otherwise search the local network:  in-private-network.sh <command> [args...]
set -euo pipefail
if unshare --net true 2>/dev/null; then exec unshare --net -- "$@"; fi
exec unshare --net --map-root-user -- "$@"
