#!/usr/bin/env bash
# End to end, inside netns-run.sh: brimble-packs installs from a school server it finds
# on the local network, and trusts it no more than its signature allows.
#   1. Nothing configured: the announced signed server is found and used; status names it.
#   2. An unsigned announcer is ignored, unless trust_local_servers says otherwise.
#   3. The configured server is up too: the archives come from the announced server
#      and the configured one serves none of them.
#   4. An announcer with a tampered archive, and one with a tampered manifest: what is
#      installed is the publisher's, fetched from the configured server.
#   5. An announcer that drips its archives: after its time budget the configured server
#      sends the rest, from where the announcer stopped.
# The announcers serve on the namespace's own local network (NETNS_LAN=1), as a school's
# server does: an announcement of this machine's loopback is not followed.
# Arguments: the build's bin folder, the dripping announcer (drip_server).
set -euo pipefail
bin=$1
drip_server=$2
server_pids=()
stop_processes() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"
source "$(dirname "${BASH_SOURCE[0]}")/serve_support.sh"
[ -n "${NETNS_AVAHI_PID:-}" ] || fail "run this through netns-run.sh"
[ -n "${NETNS_LAN_ADDRESS:-}" ] || fail "run this through netns-run.sh with NETNS_LAN=1"
lan=$NETNS_LAN_ADDRESS
unset BRIMBLE_DISCOVER_SERVERS BRIMBLE_TRUST_LOCAL_SERVERS BRIMBLE_CONTENT_SERVER BRIMBLE_PUBLISHER_KEYS \
    BRIMBLE_ALLOW_PLAIN_HTTP
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
readonly upload=/resource/brimbleeduction/assets/upload

# The publisher's packs, signed, and the same packs unsigned; "songs" is large enough
# for its bytes to be counted.
mkdir -p "$work/source/shared_assets" "$work/source/songs"
echo '<html>shared</html>' >"$work/source/shared_assets/index.html"
echo '<html>songs</html>' >"$work/source/songs/index.html"
head -c 2000000 /dev/urandom >"$work/source/songs/tune.bin"
echo '{"packs": {"shared_assets": {"version": 1}, "songs": {"version": 2}}}' >"$work/source/packs.json"
key=$("$bin/brimble-packs" --porcelain keygen "$work/key.pem" | cut -f2) || fail "keygen"
"$bin/brimble-packs" build --sign "$work/key.pem" --serial 7 "$work/source" "$work/signed" >"$work/build.out" ||
    fail "signed build"
"$bin/brimble-packs" build "$work/source" "$work/unsigned" >>"$work/build.out" || fail "unsigned build"

# archive_bytes TAG: the archive bytes that server TAG has sent.
archive_bytes() {
    awk '$3 == "GET" && $4 ~ /\.zip$/ && ($5 == 200 || $5 == 206) { n += $6 } END { print n + 0 }' \
        "$work/$1.err"
}
# ensure DATA ARG...: brimble-packs ensure of every pack with its own data folder.
ensure() {
    local data=$1
    shift
    XDG_DATA_HOME="$work/$data" "$@" "$bin/brimble-packs" ensure shared_assets songs \
        >"$work/$data.out" 2>"$work/$data.err"
}
check_installed() {
    local data=$1
    cmp -s "$work/source/songs/tune.bin" "$(find "$work/$data" -path '*songs*' -name tune.bin | head -n 1)" ||
        fail "$data: songs is not the publisher's"
}

# 1. Nothing configured but the publisher's key (as a packaged build has it): the
#    announced signed server serves the manifest and every archive.
serve school "$work/signed" --host "$lan" --announce "School"
ensure alone env BRIMBLE_PUBLISHER_KEYS="$key" || fail "ensure from the announced server"
check_installed alone
# (status names the sources on a terminal only: its porcelain lines stay as they were)
XDG_DATA_HOME="$work/alone" BRIMBLE_PUBLISHER_KEYS="$key" \
    script -qefc "$bin/brimble-packs status" /dev/null >"$work/alone-status.out" 2>&1 || fail "status"
grep -q 'Manifest from .*School' "$work/alone-status.out" || fail "status does not name the school server"
grep -q 'songs: from .*School' "$work/alone-status.out" || fail "status does not name the archive's source"

# 2. Only an unsigned announcer, no keys: ignored, unless trust_local_servers.
kill "${server_pids[-1]}"
serve loose "$work/unsigned" --host "$lan" --announce "Loose"
if ensure untrusted env; then fail "an unsigned announcer was used without trust_local_servers"; fi
[ -z "$(find "$work/untrusted" -name tune.bin 2>/dev/null)" ] || fail "untrusted: something was installed"
ensure trusted env BRIMBLE_TRUST_LOCAL_SERVERS=true || fail "trust_local_servers = true"
check_installed trusted
kill "${server_pids[-1]}"

# 3. The configured server is up too: the archives come from the announced one.
serve upstream "$work/signed"
upstream=http://127.0.0.1:$port
serve lan "$work/signed" --host "$lan" --announce "Lan"
ensure both env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" || fail "ensure with both up"
check_installed both
[ "$(archive_bytes upstream)" -eq 0 ] || fail "the configured server sent $(archive_bytes upstream) archive bytes"
[ "$(archive_bytes lan)" -gt 2000000 ] || fail "the announced server sent $(archive_bytes lan) archive bytes"
kill "${server_pids[-1]}"

# 4. Hostile announcers: a tampered archive beside the signed manifest, and a tampered
#    manifest with the old signature. The publisher's packs are installed all the same.
cp -r "$work/signed" "$work/tampered"
printf 'x' | dd of="$work/tampered/songs-2.zip" bs=1 seek=1000 conv=notrunc status=none
serve hostile "$work/tampered" --host "$lan" --announce "Hostile"
cp -r "$work/signed" "$work/forged"
sed -i 's/"version": 2/"version": 3/' "$work/forged/manifest.json"
serve forged "$work/forged" --host "$lan" --announce "Forged"
ensure guarded env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" || fail "ensure with hostile announcers"
check_installed guarded
[ "$(archive_bytes hostile)" -gt 0 ] || fail "the announcer with a tampered archive was not tried"
[ "$(archive_bytes upstream)" -gt 2000000 ] || fail "the configured server did not send songs after the tampered copy"
[ "$(archive_bytes forged)" -eq 0 ] || fail "the announcer with a forged manifest served archives"
kill "${server_pids[-1]}" "${server_pids[-2]}"

# 5. An announcer that drips its archives (17 KiB every 2 s: enough for the stall guard,
#    far too slow for a school's network). songs (2 MB) gets its budget of 5 s from it,
#    then the configured server sends the rest, as a range from where it stopped.
"$drip_server" "$lan" "$work/signed" "Drip" 17408 2000 >"$work/drip.out" 2>"$work/drip.err" &
server_pids+=($!)
for _ in $(seq 1 600); do
    grep -q "announced" "$work/drip.err" 2>/dev/null && break
    sleep 0.05
done
grep -q "^announced" "$work/drip.err" || fail "the dripping server was not announced"
upstream_lines=$(wc -l <"$work/upstream.err")
ensure dripped env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" ||
    fail "ensure with a dripping announcer"
check_installed dripped
grep -q "^GET $upload/songs-2.zip -$" "$work/drip.err" || fail "the dripping announcer was not asked for songs"
tail -n +"$((upstream_lines + 1))" "$work/upstream.err" |
    awk '$3 == "GET" && $4 ~ /songs-2\.zip$/ && $5 == 206 { found = 1 } END { exit !found }' ||
    fail "the configured server did not continue songs with a range"
XDG_DATA_HOME="$work/dripped" BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" \
    script -qefc "$bin/brimble-packs status" /dev/null >"$work/dripped-status.out" 2>&1 || fail "status"
grep -q 'songs: from the content server' "$work/dripped-status.out" ||
    fail "status does not name the configured server as the source of songs"
echo "classroom end to end: found and used alone, unsigned ignored unless trusted, archives from the" \
    "announced server with the configured one up, hostile announcers changed nothing, a dripping" \
    "one made way for the configured server"
