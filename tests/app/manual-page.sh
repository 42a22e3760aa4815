#!/usr/bin/env bash
# Renders the installed manual page as man shows it on an 80-column terminal and as groff
# typesets it, failing on any warning, and checks that it documents every option the
# program's --help lists.
# Usage: manual-page.sh <kestrin.1.gz> <kestrin>
set -euo pipefail
page="$1"
program="$2"
fail() { echo "manual-page: $*" >&2; exit 1; }

# man shows what a terminal reader gets (line breaks at 80 columns); groff -ww also reports
# unknown fonts and escapes, which the terminal output passes over.
warnings="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man warns: $warnings"
warnings="$(zcat "$page" | groff -ww -man -z 2>&1)"
[ -z "$warnings" ] || fail "groff warns: $warnings"

text="$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null)"
grep -q "^NAME" <<<"$text" || fail "the page renders no NAME section"
for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
    grep -qx "$section" <<<"$text" || fail "the page has no $section section"
done
options="$("$program" --help | grep -o -- '--[a-z]\+' | sort -u)"
[ -n "$options" ] || fail "--help listed no options"
for option in $options; do
    grep -q -- "^ *$option\b" <<<"$text" || fail "the page does not describe $option"
done
echo "manual-page: renders without warnings and describes $(wc -w <<<"$options") options"
