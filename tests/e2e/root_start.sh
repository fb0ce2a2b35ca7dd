#!/usr/bin/env bash
# Run as root with the web engine's sandbox on, the app does not start, since the web
# engine would not show the lessons (a black page, or the app ended, at the first
# section): it says why on stderr and in a window (which is drawn, not black, and
# closes with Escape) and ends with status 1. With the sandbox turned off through the
# web engine's switch, it starts. Skipped (77) when not run as root.
# Arguments: the build's bin folder.
set -euo pipefail
bin=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: not run as root"
    exit 77
fi
app_pid=""
stop_processes() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"
unset QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINE_CHROMIUM_FLAGS BRIMBLE_FULLSCREEN
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" BRIMBLE_CONTENT_SERVER=http://127.0.0.1:9
reason="brimble_education: not started: run as root, the web engine that shows the lessons"

# wait_for SECONDS CONDITION...: true once the condition holds, false after SECONDS.
wait_for() {
    local limit=$1
    shift
    local started=$SECONDS
    while [ $((SECONDS - started)) -lt "$limit" ]; do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# 1. Without a display, or on a platform that draws nowhere: the reason and status 1 at once.
for platform in none offscreen; do
    status=0
    if [ "$platform" = none ]; then
        env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/brimble_education" \
            >"$work/$platform.out" 2>"$work/$platform.err" || status=$?
    else
        QT_QPA_PLATFORM=offscreen timeout 60 "$bin/brimble_education" \
            >"$work/$platform.out" 2>"$work/$platform.err" || status=$?
    fi
    [ "$status" -eq 1 ] || fail "$platform: exit status $status"
    grep -q "^$reason" "$work/$platform.err" || fail "$platform: no reason on stderr"
    grep -q "as an ordinary user" "$work/$platform.err" || fail "$platform: the fix is not named"
    [ ! -s "$work/$platform.out" ] || fail "$platform: the app started"
done

# 2. On the display: the same line, and a window that says so.
if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null && command -v import >/dev/null; then
    "$bin/brimble_education" >"$work/window.out" 2>"$work/window.err" &
    app_pid=$!
    # This program's own window (another test may have one of that name on the display).
    window=$(timeout 30 xdotool search --sync --pid "$app_pid" --name '^Brimble Education$' | head -n 1) ||
        fail "no window"
    wait_for 20 grep -q "^$reason" "$work/window.err" || fail "window: no reason on stderr"
    # Drawn: a black (or blank) window has a colour or two, the text many.
    wait_for 20 bash -c "import -window $window '$work/window.png' 2>/dev/null &&
        [ \$(convert '$work/window.png' -format '%k' info:) -gt 20 ]" || fail "the window shows nothing"
    # The pointer on it and focused again before each try: another test's window on the
    # display may take the focus.
    closed_by_escape() {
        xdotool mousemove --window "$window" 20 20 windowfocus --sync "$window" key Escape 2>/dev/null || true
        for _ in 1 2 3 4 5; do
            kill -0 "$app_pid" 2>/dev/null || return 0
            sleep 0.2
        done
        return 1
    }
    wait_for 20 closed_by_escape || fail "the window did not close with Escape"
    status=0
    wait "$app_pid" || status=$?
    app_pid=""
    [ "$status" -eq 1 ] || fail "window: exit status $status"
else
    echo "no display or no xdotool and ImageMagick: the window is not checked"
fi

# 3. The sandbox turned off through the web engine's switches: the app starts.
QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage --no-sandbox" BRIMBLE_TRACE_ROUTES=1 \
    QT_QPA_PLATFORM=offscreen "$bin/brimble_education" >"$work/allowed.out" 2>"$work/allowed.log" &
app_pid=$!
wait_for 60 grep -q "Route: replace SplashPage.qml" "$work/allowed.log" || fail "allowed: the app did not start"
grep -q "^$reason" "$work/allowed.log" && fail "allowed: refused"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS"
