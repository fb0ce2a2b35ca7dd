#!/usr/bin/env bash
# End to end: the real program against the sample content server on a display, with
# the sample packs' manifest signed and the app trusting only that publisher's key.
#  1. With the server: the splash installs shared_assets and the home route opens.
#  2. Server gone and nothing stored: the splash reports the failure and the home
#     route still opens.
# Arguments: the build's bin folder, the source tree.
set -euo pipefail
bin=$1
source_tree=$2
server_pid=""
stop_processes() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"

"$bin/brimble-packs" keygen "$work/publisher.pem" >"$work/keygen.out"
"$bin/brimble-packs" build --sign "$work/publisher.pem" "$source_tree/server_assets/source" "$work/upload" \
    >"$work/build.out"
BRIMBLE_PUBLISHER_KEYS=$(cut -f2 "$work/keygen.out")
export BRIMBLE_PUBLISHER_KEYS
start_content_server "$bin/brimble-content-server" "$work/upload"

# Runs the app until the home route opens (or 60 s pass), then ends it.
run_app() {
    local name=$1
    env XDG_DATA_HOME="$work/$name-data" XDG_CONFIG_HOME="$work/$name-config" BRIMBLE_CONTENT_SERVER="$2" \
        BRIMBLE_TRACE_ROUTES=1 QTWEBENGINE_DISABLE_SANDBOX=1 \
        "$bin/brimble_education" >"$work/$name.out" 2>"$work/$name.log" &
    local app=$!
    local started=$SECONDS
    while [ $((SECONDS - started)) -lt 60 ]; do
        if grep -q "Route: replace HomePage.qml" "$work/$name.log"; then
            sleep 1 # let the home screen settle; a crash here fails below
            kill -0 "$app" 2>/dev/null || fail "$name: the app ended on its own"
            kill "$app"
            wait "$app" 2>/dev/null || true
            return 0
        fi
        kill -0 "$app" 2>/dev/null || fail "$name: the app ended before the home screen"
        sleep 0.2
    done
    kill "$app" 2>/dev/null || true
    fail "$name: no home screen within 60 s"
}

run_app online "$base"
grep -q "Route: replace SplashPage.qml" "$work/online.log" || fail "online: no splash"
[ -f "$work/online-data/brimble-education/brimble_content/shared_assets/bg.gif" ] \
    || fail "online: shared_assets was not installed"
grep -q "Splash asset check failed" "$work/online.out" && fail "online: the shared pack check failed"
grep -q "^brimble.packs: .* refused: " "$work/online.log" && fail "online: the signed manifest was refused"
env XDG_DATA_HOME="$work/online-data" XDG_CONFIG_HOME="$work/online-config" \
    "$bin/brimble-packs" --server "$base" --porcelain status >"$work/status.out" || fail "status"
grep -qP "^manifest\tsigned\t\Q${BRIMBLE_PUBLISHER_KEYS:0:8}\E\t" "$work/status.out" || fail "status: not signed by the key"

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
run_app offline "$base"
grep -q "^Splash asset check failed: " "$work/offline.out" || fail "offline: no failure line"
echo "PASS"
