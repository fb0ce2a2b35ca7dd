# Sourced by the test scripts: a temporary folder $work, removed on exit after the
# script's own stop_processes (when it defines one) has run; fail, which prints the
# logs of $work and ends the script; and start_content_server.

work=$(mktemp -d)
cleanup() {
    if declare -F stop_processes >/dev/null; then
        stop_processes || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log "$work"/*.out "$work"/*.err; do
        [ -f "$f" ] && { echo "--- $f" >&2; { grep -v "ALSA\|AL lib" "$f" || true; } | tail -n 30 >&2; }
    done
    exit 1
}

# start_content_server PROGRAM ROOT: serves the packs below ROOT with the content
# server PROGRAM on a free loopback port, logging to $work/server.out and
# $work/server.log; sets server_pid and base (its address), or fails.
start_content_server() {
    "$1" --port 0 --root "$2" --app-version 1 --tokens "$work/tokens.jsonl" --notices "$work/notices.json" \
        >"$work/server.out" 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 1 100); do
        grep -q "Listening on" "$work/server.out" 2>/dev/null && break
        sleep 0.1
    done
    base=$(sed -n 's/.*Listening on \(http:[^ ]*\).*/\1/p' "$work/server.out" | head -n 1)
    [ -n "$base" ] || fail "the sample server did not start"
}
