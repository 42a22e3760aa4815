#!/usr/bin/env bash
# Makes the Debian package from the build as a release does (cpack -G DEB) and checks it: the
# program, its entry, icons, component, manual, completion and licence inside; the libraries it
# links named as versioned dependencies, each met by what this machine has installed; no error
# from lintian; and the program unpacked from it runs.
# Usage: debian-package.sh <build folder>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "debian-package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(tail -n 5 "$work/cpack.log")"
packages=("$work"/*.deb)
deb="${packages[0]}"
[ -f "$deb" ] || fail "no package was made"
[ "$(dpkg-deb -f "$deb" Package)" = kestrin ] || fail "the package is not called kestrin"

contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/kestrin ./usr/share/applications/local.kestrin.app.desktop \
            ./usr/share/icons/hicolor/scalable/apps/kestrin.svg \
            ./usr/share/icons/hicolor/48x48/apps/kestrin.png \
            ./usr/share/metainfo/local.kestrin.app.metainfo.xml \
            ./usr/share/man/man1/kestrin.1.gz ./usr/share/bash-completion/completions/kestrin \
            ./usr/share/doc/kestrin/copyright ./usr/share/doc/kestrin/changelog.gz; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

# The dependencies come from the libraries the program links; a few that must be there show
# that the scan ran.
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libqt6widgets6 libqt6multimedia6 libcurl4 libsecret-1-0 libavcodec; do
    grep -q "$library" <<<"$depends" || fail "Depends names no $library: $depends"
done
# Each clause ("a (>= 1) | b") is met when one of its packages is installed at a version the
# clause accepts.
met() {
    local alternative name operator version installed
    IFS='|' read -ra alternatives <<<"$1"
    for alternative in "${alternatives[@]}"; do
        read -r name operator version <<<"$(sed -E 's/[()]/ /g' <<<"$alternative")"
        installed="$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null)" ||
            continue
        [ "${installed%% *}" = installed ] || continue
        [ -z "$operator" ] && return 0
        case "$operator" in
            ">=") operator=ge ;; "<=") operator=le ;; ">>") operator=gt ;; "<<") operator=lt ;;
            "=") operator=eq ;;
        esac
        dpkg --compare-versions "${installed#* }" "$operator" "$version" && return 0
    done
    return 1
}
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
    met "$clause" || fail "the dependency “${clause# }” is not met on this machine"
done

# Debian's own checks of a package (policy, file layout, changelog, copyright, manual). Warnings
# are shown but pass; an error fails. It complains of being run as root, which is no finding.
lintian_status=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
    lintian_status=$?
errors="$(grep '^E: ' "$work/lintian.log" || true)"
[ -z "$errors" ] || fail "lintian: $errors"
[ "$lintian_status" -eq 0 ] ||
    fail "lintian did not run: $(grep -v 'running with root privileges' "$work/lintian.log")"
grep '^W: ' "$work/lintian.log" >&2 || true

# The stripped program from the package works: a probe of a closed loopback port fails as
# it should, with its sentence.
dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/home"
status=0
output="$(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
          timeout 30 "$work/root/usr/bin/kestrin" --probe rtsp://127.0.0.1:1/x 1 2>&1)" || status=$?
[ "$status" -eq 1 ] || fail "the packaged program's probe ended with status $status: $output"
grep -q "^FAILED: 127.0.0.1 refused the connection" <<<"$output" ||
    fail "the packaged program's probe said: $output"
echo "debian-package: $(basename "$deb") holds the program and its files, passes lintian;" \
     "${#clauses[@]} dependencies met"
