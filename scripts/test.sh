#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh          everything (core, window, integration tests), in build/
#   scripts/test.sh asan     core tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan     core tests under ThreadSanitizer (every test: a threaded test needs no
#                            particular name to be checked; only the Python lab's own test is left out)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
jobs="$(nproc)"

bash "$root/scripts/install-deps.sh"
cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$jobs"

case "$preset" in
    tsan) filter=(-E '^DeviceLab\.') ;;
    *) filter=() ;;
esac
ctest --preset "$preset" -j "$jobs" --output-on-failure "${filter[@]}"
