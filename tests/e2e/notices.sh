#!/usr/bin/env bash
# End to end: notices from the sample content server to the real program on a display,
# with a stand-in notification service on the session bus that records what is shown.
#  0. A notice sent before the app's first start (while it would be registering) is
#     shown once, when its first stream catches up on the last day.
#  1. A notice sent while the app runs is shown (the time it took is printed); a click
#     on it is logged as opened. Markup in a body reaches the desktop escaped, as text.
#  2. A missing or wrong secret sends nothing.
#  3. Three notices sent while the app is closed, with a server restart in between, are
#     shown once each at the next start.
#  4. The server going away and coming back: the app connects again by itself.
#  5. An oversized and a malformed event (from a stand-in stream, since the server
#     never sends one) are dropped with a line each, and the next event is shown.
#  6. An unreachable server, and one that accepts and never answers, on a fresh
#     account: the home screen still opens (the time it took is printed).
# Arguments: the build's bin folder, the source tree.
set -euo pipefail
# A session bus of its own, whatever bus the test was started on, which starts none of
# the machine's services: a notification daemon started there would hold the name the
# stand-in service needs.
if [ "${BRIMBLE_NOTICES_BUS:-}" != own ]; then
    BRIMBLE_NOTICES_BUS=own exec dbus-run-session \
        --config-file="$(dirname "${BASH_SOURCE[0]}")/../support/session-bus.conf" -- bash "$0" "$@"
fi
bin=$1
source_tree=$2
server_pid=""
app_pid=""
service_pid=""
stop_processes() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"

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
now_ms() { date +%s%3N; }
shown_count() { grep -c "^$1	" "$work/shown.txt" 2>/dev/null || true; }
is_shown() { [ "$(shown_count "$1")" -ge 1 ]; }
streams_opened() { grep -c "notice stream opened" "$work/server.log" 2>/dev/null || true; }
more_streams_than() { [ "$(streams_opened)" -gt "$1" ]; }
home_shown() { grep -q "Route: replace HomePage.qml" "$work/$1.log"; }

"$bin/fake_notification_service" "$work/shown.txt" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_for 30 grep -q ready "$work/service.out" || fail "the stand-in notification service did not start"

"$bin/brimble-packs" keygen "$work/publisher.pem" >"$work/keygen.out"
"$bin/brimble-packs" build --sign "$work/publisher.pem" "$source_tree/server_assets/source" "$work/upload" \
    >"$work/build.out"
BRIMBLE_PUBLISHER_KEYS=$(cut -f2 "$work/keygen.out")
export BRIMBLE_PUBLISHER_KEYS
secret=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
(umask 077 && echo "$secret" >"$work/secret")

# start_server PORT: the content server with notices, on PORT (0: a free one).
start_server() {
    "$bin/brimble-content-server" --port "$1" --root "$work/upload" --tokens "$work/tokens.jsonl" \
        --notices "$work/notices.json" --admin-secret-file "$work/secret" \
        >"$work/server.out" 2>>"$work/server.log" &
    server_pid=$!
    wait_for 30 grep -q "Listening on" "$work/server.out" || fail "the content server did not start"
    base=$(sed -n 's/.*Listening on \(http:[^ ]*\).*/\1/p' "$work/server.out" | head -n 1)
    port=${base##*:}
}
stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}
# send TITLE [SECRET]: sends a notice for every device; prints the status.
send() {
    curl -s -o "$work/send.body" -w '%{http_code}' -H "Authorization: Bearer ${2-$secret}" \
        --data-urlencode "title=$1" --data-urlencode "body=From the school" \
        "$base/resource/brimbleeduction/api/send_notice"
}
# start_app NAME SERVER: the app on the account NAME.
start_app() {
    env XDG_DATA_HOME="$work/$1-data" XDG_CONFIG_HOME="$work/$1-config" BRIMBLE_CONTENT_SERVER="$2" \
        BRIMBLE_TRACE_ROUTES=1 QTWEBENGINE_DISABLE_SANDBOX=1 \
        "$bin/brimble_education" >>"$work/$1.out" 2>>"$work/$1.log" &
    app_pid=$!
}
stop_app() {
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

start_server 0
grep -q "notices signed with the key in $work/notice-key.pem (made now)" "$work/server.log" ||
    fail "the server did not make its notice key beside its notices file"
[ "$(send "Before the first start")" = 200 ] || fail "send before the first start: $(cat "$work/send.body")"
start_app school "$base"
wait_for 60 home_shown school || fail "no home screen"
wait_for 60 more_streams_than 0 || fail "the app did not open the notice stream"
grep -q "^FCM token: " "$work/school.out" || fail "no token line"

# 0. Sent before the first start.
wait_for 30 is_shown "Before the first start" || fail "a notice sent before the first start was not shown"

# 1. While the app runs.
sent_at=$(now_ms)
[ "$(send "Running one")" = 200 ] || fail "send: $(cat "$work/send.body")"
wait_for 30 is_shown "Running one" || fail "a notice sent while the app runs was not shown"
echo "shown $(($(now_ms) - sent_at)) ms after it was sent"
echo 1 >"$work/shown.txt.click"
wait_for 30 grep -q "^FCM notification opened: 1$" "$work/school.out" || fail "the click was not logged"

# Markup reaches the desktop as text.
curl -s -o "$work/send.body" -w '%{http_code}' -H "Authorization: Bearer $secret" \
    --data-urlencode "title=Prize list" \
    --data-urlencode 'body=<b>Tom</b> & <a href="http://x.example/">Jerry</a>' \
    "$base/resource/brimbleeduction/api/send_notice" >"$work/send.status"
[ "$(cat "$work/send.status")" = 200 ] || fail "send with markup: $(cat "$work/send.body")"
wait_for 30 is_shown "Prize list" || fail "the notice with markup was not shown"
grep -qF "Prize list	&lt;b&gt;Tom&lt;/b&gt; &amp; &lt;a href=\"http://x.example/\"&gt;Jerry&lt;/a&gt;" "$work/shown.txt" ||
    fail "the notice's markup reached the desktop as markup: $(grep '^Prize' "$work/shown.txt")"

# 2. Refused senders.
[ "$(send "Refused one" "")" = 401 ] || fail "a missing secret was not refused"
[ "$(send "Refused two" "not-the-secret-at-all")" = 401 ] || fail "a wrong secret was not refused"
[ "$(send "After the refusals")" = 200 ] || fail "send after the refusals"
wait_for 30 is_shown "After the refusals" || fail "the notice after the refusals was not shown"
grep -q "^Refused" "$work/shown.txt" && fail "a refused notice was shown"
grep -q "$secret" "$work/server.log" && fail "the server logged the secret"

# 3. Closed, with a server restart, then started again.
stop_app
for title in "Closed one" "Closed two" "Closed three"; do
    [ "$(send "$title")" = 200 ] || fail "send while closed"
done
stop_server
start_server "$port"
opened=$(streams_opened)
start_app school "$base"
wait_for 60 more_streams_than "$opened" || fail "the app did not open the stream after its start"
for title in "Closed one" "Closed two" "Closed three"; do
    wait_for 30 is_shown "$title" || fail "\"$title\" was not shown at the next start"
done
# A later notice arrives after anything repeated would have.
[ "$(send "Marker")" = 200 ] || fail "send the marker"
wait_for 30 is_shown "Marker" || fail "the marker was not shown"
for title in "Before the first start" "Running one" "After the refusals" "Closed one" "Closed two" \
    "Closed three"; do
    [ "$(shown_count "$title")" = 1 ] || fail "\"$title\" was shown $(shown_count "$title") times"
done

# 4. The server goes away and comes back.
opened=$(streams_opened)
stop_server
start_server "$port"
[ "$(send "Back again")" = 200 ] || fail "send after the server came back"
wait_for 120 is_shown "Back again" || fail "the app did not connect again to a server that came back"
more_streams_than "$opened" || fail "no new stream"
stop_app

# 5. Bad events from a stand-in stream.
stop_server
cat >"$work/bad_stream.py" <<'PY'
import http.server, json, sys
good = {"message_id": "m-good", "notification": {"title": "After the bad ones", "body": "ok"}}
events = ("id: 1\n\n"
          "id: 2\ndata: {\"pad\": \"" + "x" * (17 * 1024) + "\"}\n\n"
          "id: 3\ndata: {not json\n\n"
          "id: 4\ndata: " + json.dumps(good) + "\n\n").encode()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200); self.send_header("Content-Type", "application/json"); self.end_headers()
        self.wfile.write(b"{}")
    def do_GET(self):
        if not self.path.startswith("/resource/brimbleeduction/api/notices"):
            self.send_error(404); return
        self.send_response(200); self.send_header("Content-Type", "text/event-stream"); self.end_headers()
        self.wfile.write(events); self.wfile.flush()
        self.rfile.read(1)  # held open until the app goes
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/bad_stream.py" >"$work/bad.out" 2>"$work/bad.err" &
server_pid=$!
wait_for 30 grep -q . "$work/bad.out" || fail "the stand-in stream did not start"
start_app bad "http://127.0.0.1:$(head -n 1 "$work/bad.out")"
wait_for 60 is_shown "After the bad ones" || fail "the event after the bad ones was not shown"
[ "$(grep -c "Dropped notice event 2: longer than" "$work/bad.log")" = 1 ] || fail "no line for the long event"
[ "$(grep -c "Dropped notice event 3: not JSON" "$work/bad.log")" = 1 ] || fail "no line for the malformed event"
stop_app
stop_server

# 6. A server that never answers on a fresh account: an unroutable address (which may
# fail at once here) and a listener that accepts and then says nothing. Home must come
# well before the network's 20 s limit on the manifest would end the wait.
started=$(now_ms)
start_app offline "https://10.255.255.1:9"
wait_for 60 home_shown offline || fail "offline: no home screen"
echo "offline start: home screen $(($(now_ms) - started)) ms after start (budget 2300 ms)"
stop_app
cat >"$work/silent.py" <<'PY'
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    held.append(listener.accept()[0])
PY
python3 "$work/silent.py" >"$work/silent.out" 2>"$work/silent.err" &
server_pid=$!
wait_for 30 grep -q . "$work/silent.out" || fail "the silent server did not start"
started=$(now_ms)
start_app silent "http://127.0.0.1:$(head -n 1 "$work/silent.out")"
wait_for 15 home_shown silent || fail "silent server: no home screen before the manifest's time limit"
echo "silent server: home screen $(($(now_ms) - started)) ms after start (budget 2300 ms)"
grep -q "Splash asset check failed: no answer from the content server" "$work/silent.out" ||
    fail "silent server: the splash did not say why it went on"
stop_app
stop_server
echo "notices end to end: ok"
