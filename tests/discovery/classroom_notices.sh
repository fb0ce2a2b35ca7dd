#!/usr/bin/env bash
# End to end, inside netns-run.sh with NETNS_LAN=1: the notices of a classroom come from
# the school server found on the local network, and from no other announcer. The real
# app runs on the display with a stand-in notification service on a session bus of its
# own (as tests/e2e/notices.sh), which records what is shown.
#   1. A school server announcing the publisher's signed manifest, with notices, an
#      admin secret and its own notice key; the child's machine has nothing configured
#      but publisher_keys and notice_keys (the school server's key): a notice sent with
#      the README's curl line to the school server is shown.
#   2. The school server's device list (the admin secret) holds that machine's record:
#      the manifest it uses, listening; from its next start on, its packs' versions and
#      the notice it showed (shown once: not again at that start).
#   3. A prankster announcing the same signed manifest with a notice key of its own, the
#      school server stopped, a second account: the app opens the prankster's notice
#      stream, and the prankster's notice is dropped as not signed by a key of
#      notice_keys, never shown.
# Arguments: the build's bin folder, the source tree.
set -euo pipefail
# A session bus that starts none of the machine's services: a notification daemon
# started there would hold the name the stand-in service needs.
if [ "${BRIMBLE_NOTICES_BUS:-}" != own ]; then
    BRIMBLE_NOTICES_BUS=own exec dbus-run-session \
        --config-file="$(dirname "${BASH_SOURCE[0]}")/../support/session-bus.conf" -- bash "$0" "$@"
fi
bin=$1
source_tree=$2
server_pids=()
app=""
stop_processes() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"
source "$(dirname "${BASH_SOURCE[0]}")/serve_support.sh"
[ -n "${NETNS_AVAHI_PID:-}" ] || fail "run this through netns-run.sh"
[ -n "${NETNS_LAN_ADDRESS:-}" ] || fail "run this through netns-run.sh with NETNS_LAN=1"
[ -n "${DISPLAY:-}" ] || fail "no display: run the e2e tests under xvfb-run"
lan=$NETNS_LAN_ADDRESS
unset BRIMBLE_DISCOVER_SERVERS BRIMBLE_TRUST_LOCAL_SERVERS BRIMBLE_CONTENT_SERVER BRIMBLE_PUBLISHER_KEYS \
    BRIMBLE_ALLOW_PLAIN_HTTP BRIMBLE_NOTICE_KEYS BRIMBLE_MEDIA_CACHE_SIZE BRIMBLE_CLASS BRIMBLE_DEVICE_NAME

# wait_for SECONDS CONDITION...: true once the condition holds, false after SECONDS.
wait_for() {
    local limit=$1
    shift
    local started=$SECONDS
    while [ $((SECONDS - started)) -lt "$limit" ]; do
        "$@" && return 0
        [ -z "$app" ] || kill -0 "$app" 2>/dev/null || fail "the app ended"
        sleep 0.2
    done
    return 1
}
is_shown() { grep -q "^$1	" "$work/shown.txt" 2>/dev/null; }
stream_opened() { grep -q "notice stream opened" "$work/$1.err" 2>/dev/null; }
streams_more_than() { [ "$(grep -c "notice stream opened" "$work/$1.err")" -gt "$2" ]; }

"$bin/fake_notification_service" "$work/shown.txt" >"$work/service.out" 2>"$work/service.err" &
server_pids+=($!)
wait_for 30 grep -q ready "$work/service.out" || fail "the stand-in notification service did not start"

key=$("$bin/brimble-packs" --porcelain keygen "$work/key.pem" | cut -f2) || fail "keygen"
"$bin/brimble-packs" build --sign "$work/key.pem" --serial 7 "$source_tree/server_assets/source" "$work/signed" \
    >"$work/build.out" || fail "signed build"
secret=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
(umask 077 && echo "$secret" >"$work/secret")

# The school server's notice key, made before its first start and printed for the
# machines' notice_keys as the README says.
"$bin/brimble-content-server" --notice-key "$work/school-notice-key.pem" --print-notice-key \
    >"$work/school-key.out" 2>"$work/school-key.err" || fail "--print-notice-key"
notice_key=$(head -n 1 "$work/school-key.out")
[ -n "$notice_key" ] || fail "--print-notice-key printed no key"

# start_app NAME: the child's machine (publisher_keys and notice_keys alone) on the
# account NAME; app holds its process id, its log is $work/NAME.log.
start_app() {
    env XDG_DATA_HOME="$work/$1-data" XDG_CONFIG_HOME="$work/$1-config" BRIMBLE_PUBLISHER_KEYS="$key" \
        BRIMBLE_NOTICE_KEYS="$notice_key" BRIMBLE_TRACE_ROUTES=1 QTWEBENGINE_DISABLE_SANDBOX=1 \
        "$bin/brimble_education" >"$work/$1.out" 2>"$work/$1.log" &
    app=$!
}
end_app() {
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=""
}
# send SERVER TITLE: the README's line, to the server at SERVER (host:port); prints
# the status, the answer is in $work/send.body.
send() {
    curl -s -o "$work/send.body" -w '%{http_code}' -H "Authorization: Bearer $(cat "$work/secret")" \
        --data-urlencode "title=$2" --data-urlencode "body=The school is closed on Friday." \
        "http://$1/resource/brimbleeduction/api/send_notice"
}

# 1. The school server, and a notice sent to it.
serve school "$work/signed" --host "$lan" --announce "School" --admin-secret-file "$work/secret" \
    --notice-key "$work/school-notice-key.pem"
school=$lan:$port
start_app child
wait_for 90 stream_opened school || fail "the app did not open the school server's notice stream"
grep -q "Notices from .*$school" "$work/child.log" ||
    fail "the app's log does not say its notices come from the school server"
sent_at=$(date +%s%3N)
[ "$(send "$school" "No class tomorrow")" = 200 ] || fail "send to the school server: $(cat "$work/send.body")"
grep -q '"listening":1' "$work/send.body" || fail "the school server's answer: $(cat "$work/send.body")"
wait_for 30 is_shown "No class tomorrow" || fail "the school server's notice was not shown"
echo "the school server's notice was shown $(($(date +%s%3N) - sent_at)) ms after it was sent"

# 2. The device list holds the machine: the manifest it uses, listening now.
devices_hold_child() {
    curl -s -o "$work/devices.json" -H "Authorization: Bearer $(cat "$work/secret")" \
        "http://$school/resource/brimbleeduction/api/devices" || return 1
    python3 - "$work/devices.json" <<'PY'
import json, sys
records = json.load(open(sys.argv[1]))
ok = (len(records) == 1 and records[0].get("listening") is True and records[0].get("token")
      and records[0].get("manifest", {}).get("serial") == 7 and records[0].get("app_version"))
sys.exit(0 if ok else 1)
PY
}
wait_for 60 devices_hold_child || fail "the device list does not hold the machine: $(cat "$work/devices.json")"
echo "device list: $(cat "$work/devices.json")"
# The machine reports as it registers, before its packs are in, and then hourly: at its
# next start the record holds its packs' versions and the notice it showed.
end_app
opened=$(grep -c "notice stream opened" "$work/school.err")
start_app child
wait_for 90 streams_more_than school "$opened" ||
    fail "the app did not open the school server's notice stream at its next start"
devices_hold_packs() {
    devices_hold_child || return 1
    python3 - "$work/devices.json" <<'PY'
import json, sys
record = json.load(open(sys.argv[1]))[0]
packs = record.get("packs", [])
ok = (packs and all(isinstance(p.get("version"), int) for p in packs)
      and isinstance(record.get("last_notice", {}).get("id"), int))
sys.exit(0 if ok else 1)
PY
}
wait_for 60 devices_hold_packs ||
    fail "the device list does not hold the machine's packs and last notice: $(cat "$work/devices.json")"
echo "device list at the next start: $(cat "$work/devices.json")"
end_app
kill "${server_pids[-1]}"
wait "${server_pids[-1]}" 2>/dev/null || true
unset 'server_pids[-1]'

# 3. A prankster with the same signed manifest and a notice key of its own; a second
#    account. The app takes its lessons and opens its stream (notice_keys is set, so a
#    found server may send notices), and drops its notice, which no key of
#    notice_keys signed.
serve prankster "$work/signed" --host "$lan" --announce "Prankster" --admin-secret-file "$work/secret"
prankster=$lan:$port
start_app second
wait_for 90 stream_opened prankster || fail "the app did not open the prankster's notice stream"
[ "$(send "$prankster" "Free sweets at the gate")" = 200 ] || fail "send to the prankster: $(cat "$work/send.body")"
grep -q '"listening":1' "$work/send.body" || fail "the prankster's answer: $(cat "$work/send.body")"
wait_for 30 grep -q "Dropped notice event [0-9]* from .*: its signature does not verify with any key of notice_keys" \
    "$work/second.log" || fail "the app did not drop the prankster's notice"
! is_shown "Free sweets at the gate" || fail "the prankster's notice was shown"
[ "$(wc -l <"$work/shown.txt")" = 1 ] || fail "shown: $(cat "$work/shown.txt")"
end_app
echo "classroom notices end to end: the school server's notice shown, the machine in its device list," \
    "a prankster's notices dropped"
