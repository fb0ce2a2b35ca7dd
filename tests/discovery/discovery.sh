#!/usr/bin/env bash
# End to end, inside netns-run.sh (a network namespace with its own system bus and
# avahi-daemon): content servers announced with --announce are found by
# brimble-packs discover; without a daemon, or with one that never answers, discover
# ends within its bound and says why.
# Arguments: the build's bin folder, the silent stand-in daemon (silent_avahi).
set -euo pipefail
bin=$1
silent_avahi=$2
server_pids=()
silent_pid=""
stop_processes() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -n "$silent_pid" ] && kill "$silent_pid" 2>/dev/null
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"
source "$(dirname "${BASH_SOURCE[0]}")/serve_support.sh"
[ -n "${NETNS_AVAHI_PID:-}" ] || fail "run this through netns-run.sh"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
unset BRIMBLE_DISCOVER_SERVERS

# A signed sample and an unsigned one.
mkdir -p "$work/source/shared_assets"
echo '<html>shared</html>' >"$work/source/shared_assets/index.html"
echo '{"packs": {"shared_assets": {"version": 1}}}' >"$work/source/packs.json"
"$bin/brimble-packs" --porcelain keygen "$work/key.pem" >"$work/keygen.out" || fail "keygen"
"$bin/brimble-packs" build --sign "$work/key.pem" --serial 1234 "$work/source" "$work/signed" >"$work/build.out" ||
    fail "signed build"
"$bin/brimble-packs" build "$work/source" "$work/unsigned" >>"$work/build.out" || fail "unsigned build"


# 1. Two servers, each listed once with its address, name and serial (none when the
#    manifest is not signed); the default name is made of the host name.
serve signed "$work/signed" --announce
signed_port=$port
serve unsigned "$work/unsigned" --announce "Room 4"
unsigned_port=$port
"$bin/brimble-packs" --porcelain discover >"$work/discover.out" 2>"$work/discover.err" || fail "discover"
host=$(hostname)
printf 'server\tBrimble lessons on %s\thttp://127.0.0.1:%s/\t1234\n' "${host:0:44}" "$signed_port" \
    >"$work/expected"
printf 'server\tRoom 4\thttp://127.0.0.1:%s/\t\n' "$unsigned_port" >>"$work/expected"
sort "$work/discover.out" | diff - <(sort "$work/expected") >&2 || fail "discover listed otherwise"

# A new signed manifest published while the server runs is announced with its serial.
"$bin/brimble-packs" sign --serial 1300 "$work/key.pem" "$work/signed/manifest.json" >"$work/sign.out" ||
    fail "sign"
for _ in $(seq 1 60); do
    "$bin/brimble-packs" --porcelain discover >"$work/resigned.out" 2>"$work/resigned.err" || fail "discover"
    grep -q "	1300$" "$work/resigned.out" && break
done
grep -q "^server	Brimble lessons on .*	http://127.0.0.1:$signed_port/	1300$" "$work/resigned.out" ||
    fail "the new serial was not announced"

# 2. The same name again: Avahi's alternative name is taken and both are listed.
serve again "$work/unsigned" --announce=Room\ 4
grep -q 'announced on the local network as "Room 4 #2"' "$work/again.err" || fail "no alternative name"
"$bin/brimble-packs" --porcelain discover >"$work/discover2.out" 2>"$work/discover2.err" || fail "discover 2"
[ "$(grep -c '^server	Room 4' "$work/discover2.out")" -eq 2 ] || fail "both rooms not listed"

# 3. Turned off by the setting: said, and nothing is looked for.
if BRIMBLE_DISCOVER_SERVERS=false "$bin/brimble-packs" discover >"$work/off.out" 2>"$work/off.err"; then
    fail "discover succeeded while turned off"
fi
grep -q "turned off (discover_servers = false)" "$work/off.err" || fail "off not said"

# 4. No daemon (the bus alone): discover ends, says so, exit status 1; a server still
#    serves and says once that it is not announced.
kill "$NETNS_AVAHI_PID"
for _ in $(seq 1 200); do
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.Avahi | grep -q "boolean false" && break
    sleep 0.05
done
status=0
timeout 60 "$bin/brimble-packs" --porcelain discover >"$work/nodaemon.out" 2>"$work/nodaemon.err" || status=$?
[ "$status" -eq 1 ] || fail "discover without a daemon: exit status $status"
grep -q "avahi-daemon is not running" "$work/nodaemon.err" || fail "no daemon not said"
[ ! -s "$work/nodaemon.out" ] || fail "discover without a daemon listed something"
"$bin/brimble-content-server" --port 0 --root "$work/signed" --tokens "$work/lone-tokens.jsonl" \
    --notices "$work/lone-notices.json" --announce >"$work/lone.out" 2>"$work/lone.err" &
server_pids+=($!)
for _ in $(seq 1 300); do
    grep -q "not announced" "$work/lone.err" 2>/dev/null && grep -q "Listening on" "$work/lone.out" && break
    sleep 0.05
done
[ "$(grep -c "not announced on the local network (avahi-daemon is not running.*); serving anyway" \
    "$work/lone.err")" -eq 1 ] || fail "the lone server did not say once that it is not announced"
lone=$(sed -n 's/.*Listening on \(http:[^ ]*\)$/\1/p' "$work/lone.out")
curl -fsS -o /dev/null "$lone/resource/brimbleeduction/assets/upload/manifest.json" || fail "the lone server"

# 5. A daemon that takes calls and never answers: discover still ends within its bound.
"$silent_avahi" >"$work/silent.out" 2>"$work/silent.err" &
silent_pid=$!
for _ in $(seq 1 200); do
    grep -q ready "$work/silent.out" && break
    sleep 0.05
done
grep -q ready "$work/silent.out" || fail "the silent stand-in did not start"
status=0
timeout 60 "$bin/brimble-packs" --porcelain discover >"$work/silent-discover.out" \
    2>"$work/silent-discover.err" || status=$?
[ "$status" -eq 1 ] || fail "discover with a silent daemon: exit status $status"
grep -q "avahi-daemon does not answer" "$work/silent-discover.err" || fail "silence not said"

# 6. A daemon that starts again: the running servers announce themselves again.
kill "$silent_pid"
silent_pid=""
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$NETNS_RUN/avahi-daemon/avahi-daemon.conf" \
    >"$work/avahi-again.log" 2>&1 &
server_pids+=($!)
for _ in $(seq 1 60); do
    "$bin/brimble-packs" --porcelain discover >"$work/again-discover.out" 2>"$work/again-discover.err" || true
    grep -q "	http://127.0.0.1:$signed_port/	1300$" "$work/again-discover.out" && break
done
grep -q "	http://127.0.0.1:$signed_port/	1300$" "$work/again-discover.out" ||
    fail "not announced again after the daemon started again"
echo "discovery end to end: servers found with their serials, alternative name taken, no daemon and a" \
    "silent one said, announced again after a restart"
