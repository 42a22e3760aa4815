#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default 60),
# starting from its seed corpus. A crash or sanitizer report fails the run; the input that
# caused it is left in fuzz/artifacts/ to be added to the corpus once fixed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
bash "$root/scripts/install-deps.sh"
cd "$root"
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p fuzz/artifacts
shopt -s nullglob
found=0
for binary in build-fuzz/fuzz/*Fuzz; do
    [ -x "$binary" ] || continue
    found=1
    name="$(basename "$binary" Fuzz)"
    work="$(mktemp -d)"
    echo "fuzz: $name for ${seconds}s"
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="fuzz/artifacts/${name}-" "$work" "fuzz/corpus/$name" 2>&1 | tail -n 5
    rm -rf "$work"
done
[ "$found" -eq 1 ] || echo "fuzz: no targets yet"
