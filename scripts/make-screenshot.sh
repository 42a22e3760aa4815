#!/usr/bin/env bash
# Remakes docs/window.png, the README's picture of the window playing the demo lab, under a
# private X server and D-Bus session. Needs a built program (scripts/run.sh builds one).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
program="${1:-build/src/kestrin}"
mkdir -p docs
exec tests/ui/run-window-test.sh tests/ui/screenshot.py "$(realpath "$program")" "$PWD/docs/window.png"
