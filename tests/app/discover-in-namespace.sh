#!/usr/bin/env bash
# "kestrin --discover" end to end, only ever inside a pair of network namespaces made here:
# the lab's responders answer in one, the program scans from the other. A namespace without
# responders must give only the count line.
#   discover-in-namespace.sh <kestrin executable>
set -euo pipefail
kestrin="$1"
name="dsc$$"
source "$(dirname "${BASH_SOURCE[0]}")/../lab/namespace-pair.sh"

empty="$(in_namespace "$kestrin" --discover)"
echo "$empty"
[ "$empty" = "0 device(s) found" ] || { echo "expected only the count line"; exit 1; }

start_responders
out="$(in_namespace "$kestrin" --discover 2>"/tmp/$name.err")"
echo "$out"
[ ! -s "/tmp/$name.err" ] || { echo "standard error was not empty:"; cat "/tmp/$name.err"; exit 1; }
rm -f "/tmp/$name.err"
# The recorder comes first, then cameras by address; fields are separated by two spaces.
echo "$out" | head -1 | grep -Eq '^198\.51\.100\.10:[0-9]+  dahua  recorder\([0-9]+ch\)  ' || { echo "recorder line"; exit 1; }
echo "$out" | grep -Eq '^198\.51\.100\.11:[0-9]+  hikvision  camera  ' || { echo "hikvision line"; exit 1; }
echo "$out" | grep -Eq '^198\.51\.100\.12:[0-9]+  onvif  camera  ' || { echo "onvif line"; exit 1; }
echo "$out" | tail -1 | grep -Eq '^[0-9]+ device\(s\) found$' || { echo "count line"; exit 1; }
count="$(echo "$out" | tail -1 | cut -d' ' -f1)"
[ "$count" -eq "$(($(echo "$out" | wc -l) - 1))" ] || { echo "count does not match the lines"; exit 1; }
echo "discover: ok"
