#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh          everything (core, window, integration tests), in build/
#   scripts/test.sh asan     core tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan     the threading tests under ThreadSanitizer
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"
cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"

case "$preset" in
    tsan) filter=(-R 'Stop|Concurrent|Thread|Dispatch') ;;
    *) filter=() ;;
esac
ctest --preset "$preset" -j "$jobs" --output-on-failure "${filter[@]}"
