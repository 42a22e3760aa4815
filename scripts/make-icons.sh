#!/usr/bin/env bash
# Renders the program's icon (data/kestrin.svg) at the sizes desktops look for in the hicolor
# theme. The PNGs are kept in the repository so that building needs no SVG renderer; run this
# after changing the drawing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
command -v rsvg-convert >/dev/null || { echo "make-icons: rsvg-convert missing (librsvg2-bin)" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
    folder="$root/data/icons/${size}x${size}"
    mkdir -p "$folder"
    rsvg-convert -w "$size" -h "$size" "$root/data/kestrin.svg" -o "$folder/kestrin.png"
done
