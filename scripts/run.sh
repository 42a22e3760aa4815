#!/usr/bin/env bash
# Installs what is missing, builds and starts Kestrin. Arguments are passed to the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cd "$root"
cmake --preset default
cmake --build --preset default --target kestrin -j "$(nproc)"
exec "$root/build/src/kestrin" "$@"
