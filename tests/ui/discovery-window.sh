#!/usr/bin/env bash
# The discovery window end to end, only ever inside a pair of network namespaces made here:
# the lab's responders answer in one; the program, its X server, its session bus and its
# accessibility bus all live in the other, where the first start's search may run.
#   discovery-window.sh <kestrin executable>
set -euo pipefail
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kestrin="$1"
name="dwn$$"
source "$ui/../lab/namespace-pair.sh"

start_responders
in_namespace "$ui/run-window-test.sh" "$ui/discovery_window_test.py" "$kestrin"
