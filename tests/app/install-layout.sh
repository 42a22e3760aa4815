#!/usr/bin/env bash
# Installs the build into a scratch root, as the package does, and checks what a desktop takes
# from it: the program, an application entry that validates and names that program and an
# installed icon, the icon at every size, a software-centre component launching that entry,
# the manual page, the bash completion and the licence.
# Usage: install-layout.sh <build folder>
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "install-layout: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null

[ -x "$root/usr/bin/kestrin" ] || fail "no program in /usr/bin"
entry="$root/usr/share/applications/local.kestrin.app.desktop"
[ -f "$entry" ] || fail "no application entry"
icons="$root/usr/share/icons/hicolor"
[ -f "$icons/scalable/apps/kestrin.svg" ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
    [ -f "$icons/${size}x${size}/apps/kestrin.png" ] || fail "no ${size}px icon"
done

# Hints (such as one about several main categories) are advice; errors and warnings are not.
report="$(desktop-file-validate "$entry" 2>&1)" || fail "invalid entry: $report"
if grep -Eq '(error|warning):' <<<"$report"; then fail "entry: $report"; fi
program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
[ -x "$root/usr/bin/$program" ] || fail "the entry runs “$program”, which was not installed"
icon="$(sed -n 's/^Icon=//p' "$entry")"
[ -f "$icons/scalable/apps/$icon.svg" ] || fail "the entry's icon “$icon” was not installed"

component="$root/usr/share/metainfo/local.kestrin.app.metainfo.xml"
[ -f "$component" ] || fail "no software-centre component"
launchable="$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$component")"
[ -f "$root/usr/share/applications/$launchable" ] ||
    fail "the component launches “$launchable”, which was not installed"
man="$root/usr/share/man/man1/kestrin.1.gz"
gzip -t "$man" 2>/dev/null || fail "no gzipped manual page in man1"
zgrep -q '^\.TH KESTRIN 1 .*"Kestrin [0-9]' "$man" || fail "the manual page carries no version"
completion="$root/usr/share/bash-completion/completions/kestrin"
bash -n "$completion" 2>/dev/null || fail "no bash completion that bash can read"
grep -q 'complete -F [_a-z]* kestrin$' "$completion" || fail "the completion is not for kestrin"
docs="$root/usr/share/doc/kestrin"
grep -q '^License: GPL-3.0-or-later$' "$docs/copyright" 2>/dev/null ||
    fail "no copyright file naming GPL-3.0-or-later"
zcat "$docs/changelog.gz" 2>/dev/null | head -n 1 | grep -q '^kestrin (' ||
    fail "no changelog of the kestrin package"
echo "install-layout: program, entry, icons, component, manual, completion and licence in place"
