#!/usr/bin/env bash
# Installs the Debian packages the project needs: the union of scripts/deps/*.list but the
# benchmarks' own (bench.list), which `install-deps.sh bench` installs instead.
# Idempotent; runs as root, or through sudo as a normal user.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

lists=()
if [ "${1:-}" = bench ]; then
    lists=("$here/deps/bench.list")
else
    for list in "$here"/deps/*.list; do
        [ "$(basename "$list")" = bench.list ] || lists+=("$list")
    done
fi
mapfile -t packages < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages are installed"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
