#!/usr/bin/env bash
# The three programs answer --help and --version without a display (no DISPLAY, no
# WAYLAND_DISPLAY, no QT_QPA_PLATFORM): each prints and ends with status 0, and the
# manual pages made from the help texts, and the server's, name --version.
# Arguments: the build's folder, the project's version.
set -euo pipefail
build=$1
version=$2
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"

without_display() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"
}

for program in brimble_education brimble-packs brimble-content-server; do
    status=0
    without_display "$build/bin/$program" --help >"$work/$program-help.out" 2>"$work/$program-help.err" ||
        status=$?
    [ "$status" -eq 0 ] || fail "$program --help: exit status $status"
    head -n 1 "$work/$program-help.out" | grep "^Usage:" >/dev/null || fail "$program --help: no usage"
    grep -q -- "--version" "$work/$program-help.out" || fail "$program --help does not name --version"

    status=0
    without_display "$build/bin/$program" --version >"$work/$program-version.out" 2>"$work/$program-version.err" ||
        status=$?
    [ "$status" -eq 0 ] || fail "$program --version: exit status $status"
    [ "$(cat "$work/$program-version.out")" = "$program $version" ] ||
        fail "$program --version: $(cat "$work/$program-version.out")"

    page="$build/dist/man/$program.1"
    [ -f "$page" ] || fail "no manual page $page"
    # grep reads the page whole (no -q on a pipe): under pipefail, sed stopped by a closed
    # pipe would count as a page without the switch.
    sed 's/\\-/-/g' "$page" | grep -- "--version" >/dev/null || fail "the manual page of $program does not name --version"
done
# The app's page is made from its help text: every switch of the one is in the other.
for switch in --fullscreen --help --version; do
    sed 's/\\-/-/g' "$build/dist/man/brimble_education.1" | grep -- "$switch" >/dev/null ||
        fail "the app's manual page does not name $switch"
done
echo "PASS"
