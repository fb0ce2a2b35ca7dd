#!/usr/bin/env bash
# End to end, inside netns-run.sh with NETNS_LAN=1: the videos of a classroom come from
# the school server found on the local network, checked, and stay for an offline machine.
#   1. A school server announcing the publisher's signed manifest and its media, and a
#      configured server that is up too: with nothing configured but publisher_keys,
#      and again with the configured server set, ensure --media keeps every video from
#      the school server; the configured server sends no video byte; the cache holds
#      the publisher's files.
#   2. An announcer with the same signed manifest and index but one video changed: that
#      video is refused, named in the log, and fetched from the configured server.
#   3. Every server stopped: ensure --media still succeeds from the cache.
#   4. The real app on the display (Xvfb), nothing configured but publisher_keys: the
#      song "Twinkle, Twinkle" and the story "Good Night" opened from the home screen
#      play their videos fetched from the school server (each plays on a tap: its
#      picture changes); with every server stopped the song opens again from the cached
#      copy and plays.
#   5. The app with a configured server and an announcer with a changed copy of that
#      video: the copy is refused, named in the log, and the configured server's played.
# Arguments: the build's bin folder, the source tree.
set -euo pipefail
bin=$1
source_tree=$2
server_pids=()
# kill_tree PID: the process and its children (an app runs under a dbus-run-session of
# its own, which would leave the app and its window on the display behind).
kill_tree() {
    pkill -TERM -P "$1" 2>/dev/null || true
    kill "$1" 2>/dev/null || true
}
stop_processes() {
    for pid in "${server_pids[@]}"; do kill_tree "$pid"; done
    return 0
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"
source "$(dirname "${BASH_SOURCE[0]}")/serve_support.sh"
[ -n "${NETNS_AVAHI_PID:-}" ] || fail "run this through netns-run.sh"
[ -n "${NETNS_LAN_ADDRESS:-}" ] || fail "run this through netns-run.sh with NETNS_LAN=1"
lan=$NETNS_LAN_ADDRESS
unset BRIMBLE_DISCOVER_SERVERS BRIMBLE_TRUST_LOCAL_SERVERS BRIMBLE_CONTENT_SERVER BRIMBLE_PUBLISHER_KEYS \
    BRIMBLE_ALLOW_PLAIN_HTTP BRIMBLE_NOTICE_KEYS BRIMBLE_MEDIA_CACHE_SIZE
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
readonly media_path=/resource/brimbleeduction/assets/media/

# The publisher's packs and media (a story and a song video, a thumbnail), signed with
# the media index named in the manifest.
mkdir -p "$work/source/shared_assets" "$work/media"
echo '<html>shared</html>' >"$work/source/shared_assets/index.html"
echo '{"packs": {"shared_assets": {"version": 1}}}' >"$work/source/packs.json"
head -c 1500000 /dev/urandom >"$work/media/story-lion.mp4"
head -c 1200000 /dev/urandom >"$work/media/song-twinkle.mp4"
head -c 20000 /dev/urandom >"$work/media/song-twinkle.jpg"
key=$("$bin/brimble-packs" --porcelain keygen "$work/key.pem" | cut -f2) || fail "keygen"
"$bin/brimble-packs" build --sign "$work/key.pem" --serial 7 --media "$work/media" "$work/source" \
    "$work/signed" >"$work/build.out" || fail "signed build with media"
grep -q '"media_index"' "$work/signed/manifest.json" || fail "the signed manifest names no media index"
readonly videos=(story-lion.mp4 song-twinkle.mp4 song-twinkle.jpg)

# video_bytes TAG [NAME]: the media bytes (not the index; of NAME alone when given) that
# server TAG has sent.
video_bytes() {
    awk -v p="$media_path" -v name="${2:-}" '$3 == "GET" && index($4, p) == 1 && $4 !~ /media\.json$/ &&
        (name == "" || $4 == p name) && ($5 == 200 || $5 == 206) { n += $6 } END { print n + 0 }' "$work/$1.err"
}
# keep DATA ARG...: brimble-packs ensure --media with its own data folder.
keep() {
    local data=$1
    shift
    XDG_DATA_HOME="$work/$data" "$@" "$bin/brimble-packs" ensure --media >"$work/$data.out" 2>"$work/$data.err"
}
# check_cached DATA: every file is in the cache as the publisher's, under its digest.
check_cached() {
    local data=$1 name digest copy
    for name in "${videos[@]}"; do
        digest=$(sha256sum "$work/media/$name" | cut -d' ' -f1)
        copy="$work/$data/brimble-education/brimble_media/$digest.${name##*.}"
        cmp -s "$work/media/$name" "$copy" || fail "$data: $name is not cached as the publisher's"
        grep -q "^media	$name	" "$work/$data.out" || fail "$data: ensure --media does not name $name"
    done
}

# 1. The school server and the configured server are both up.
serve upstream "$work/signed" --media "$work/media"
upstream=http://127.0.0.1:$port
serve school "$work/signed" --media "$work/media" --host "$lan" --announce "School"
keep alone env BRIMBLE_PUBLISHER_KEYS="$key" || fail "ensure --media with nothing configured"
check_cached alone
keep both env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" ||
    fail "ensure --media with the configured server set"
check_cached both
[ "$(video_bytes upstream)" -eq 0 ] || fail "the configured server sent $(video_bytes upstream) video bytes"
[ "$(video_bytes school)" -ge $((2 * 2720000)) ] || fail "the school server sent $(video_bytes school) video bytes"
kill "${server_pids[-1]}"
unset 'server_pids[-1]'

# 2. An announcer with the publisher's manifest and index, and one video changed: its
#    copy of that video is taken and refused (brimble-packs reports failures only, so
#    the servers' logs tell it), the configured server sends that video alone.
cp -r "$work/media" "$work/tampered"
printf 'x' | dd of="$work/tampered/story-lion.mp4" bs=1 seek=1000 conv=notrunc status=none
serve hostile "$work/signed" --media "$work/tampered" --host "$lan" --announce "Hostile"
keep guarded env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" ||
    fail "ensure --media with a tampered announcer"
check_cached guarded
[ "$(video_bytes hostile story-lion.mp4)" -ge 1500000 ] || fail "the tampered video was not taken from the announcer"
[ "$(video_bytes upstream story-lion.mp4)" -ge 1500000 ] ||
    fail "the configured server sent $(video_bytes upstream story-lion.mp4) bytes of the refused video"
[ "$(video_bytes upstream)" -eq "$(video_bytes upstream story-lion.mp4)" ] ||
    fail "the configured server sent videos the announcer had right"

# 3. Every server stopped: the cache serves.
stop_processes
for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
server_pids=()
keep alone env BRIMBLE_PUBLISHER_KEYS="$key" || fail "ensure --media offline"
check_cached alone
keep both env BRIMBLE_PUBLISHER_KEYS="$key" BRIMBLE_CONTENT_SERVER="$upstream" ||
    fail "ensure --media offline with the configured server set"
check_cached both

# 4. The real app. The window opens at 1280x720 in the display's corner (no window
#    manager), so the home screen's "Kids Songs" card, then "English songs" and the
#    song's tile on the pack's pages, are at fixed points; each click is repeated until
#    the screen it opens is on (a web page takes its clicks once it has loaded).
[ -n "${DISPLAY:-}" ] || fail "no display: run the e2e tests under xvfb-run"
for tool in xdotool import compare; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (xdotool, imagemagick)"
done
# (a copy of the sample media: build --media writes its index into the folder)
cp -r "$source_tree/server_assets/media" "$work/samples-media"
"$bin/brimble-packs" build --sign "$work/key.pem" --serial 8 --media "$work/samples-media" \
    "$source_tree/server_assets/source" "$work/samples" >"$work/samples-build.out" || fail "sample build"
# click_until LOG X Y TEXT: clicks at X,Y until LOG has TEXT (at most 60 s).
click_until() {
    local started=$SECONDS
    until grep -q "$4" "$1"; do
        [ $((SECONDS - started)) -lt 60 ] || fail "no \"$4\" after clicking at $2,$3 for 60 s"
        kill -0 "$app" 2>/dev/null || fail "the app ended"
        xdotool mousemove "$2" "$3" click 1
        sleep 1
    done
}
# Where to click: "Kids Songs" on the home screen, then "English songs" and "Twinkle,
# Twinkle" (at the same point of either page).
card=(457 501)
tile=(367 380)
# open_song NAME [DATA [SETTING=VALUE...]]: runs the app (as the child's machine:
# publisher_keys alone, and the settings given) with the data folder DATA (app-data)
# into the song's video page; app holds its process id, its log is $work/NAME.log.
open_song() {
    local name=$1 data=${2:-app-data}
    shift $(($# < 2 ? $# : 2))
    env XDG_DATA_HOME="$work/$data" XDG_CONFIG_HOME="$work/$data-config" BRIMBLE_PUBLISHER_KEYS="$key" "$@" \
        BRIMBLE_TRACE_ROUTES=1 QTWEBENGINE_DISABLE_SANDBOX=1 dbus-run-session -- "$bin/brimble_education" \
        >"$work/$name.out" 2>"$work/$name.log" &
    app=$!
    server_pids+=($app)
    local started=$SECONDS
    until grep -q "Route: replace HomePage.qml" "$work/$name.log"; do
        [ $((SECONDS - started)) -lt 90 ] || fail "$name: no home screen within 90 s"
        if ! kill -0 "$app" 2>/dev/null; then
            local status=0
            wait "$app" || status=$?
            fail "$name: the app ended before the home screen (exit status $status)"
        fi
        sleep 0.2
    done
    click_until "$work/$name.log" "${card[@]}" "Route: push FlashcardsWebViewPage.qml"
    click_until "$work/$name.log" "${tile[@]}" "Route: push VideoPlayerPage.qml"
}
# shot NAME: the app's picture (its 1280x720 corner of the display) as $work/NAME.png.
shot() {
    import -window root -crop 1280x720+0+0 +repage "$work/$1.png"
}
# check_plays NAME: the video page shows its first picture and waits for a tap (the
# web engine asks for a gesture before playing with sound), or has played to its end;
# a tap on the video then plays it: its picture changes.
check_plays() {
    local started=$SECONDS
    shot "$1-a"
    while :; do
        sleep 0.5
        shot "$1-b"
        [ "$(compare -metric AE "$work/$1-a.png" "$work/$1-b.png" null: 2>&1)" = 0 ] && break
        [ $((SECONDS - started)) -lt 90 ] || fail "$1: the video page did not settle within 90 s"
        mv "$work/$1-b.png" "$work/$1-a.png"
    done
    xdotool mousemove 640 300 click 1
    started=$SECONDS
    until shot "$1-c" && [ "$(compare -metric AE "$work/$1-a.png" "$work/$1-c.png" null: 2>&1)" != 0 ]; do
        [ $((SECONDS - started)) -lt 30 ] || fail "$1: the video does not play on a tap"
        sleep 0.2
    done
    ! grep -q "The video .* cannot be played" "$work/$1.log" || fail "$1: the video could not be played"
}
end_app() {
    kill_tree "$app"
    wait "$app" 2>/dev/null || true
}
serve samples "$work/samples" --media "$work/samples-media" --host "$lan" --announce "Samples"
open_song online
twinkle="$work/app-data/brimble-education/brimble_media/$(sha256sum \
    "$source_tree/server_assets/media/song-twinkle.mp4" | cut -d' ' -f1).mp4"
for _ in $(seq 1 600); do
    grep -q "Video song-twinkle.mp4 from .*Samples" "$work/online.log" && break
    grep -q "The video .* cannot be played" "$work/online.log" && break
    sleep 0.1
done
grep -q "^brimble.packs: Video song-twinkle.mp4 from .*Samples" "$work/online.log" ||
    fail "online: the song's video was not fetched from the school server"
cmp -s "$source_tree/server_assets/media/song-twinkle.mp4" "$twinkle" || fail "online: the cached video is not the publisher's"
check_plays online
end_app
# A story: "Kids Stories", then "Good Night".
card=(687 501) tile=(914 382)
open_song story
for _ in $(seq 1 600); do
    grep -q "Video story-mm-moon.mp4 from .*Samples\|The video .* cannot be played" "$work/story.log" && break
    sleep 0.1
done
grep -q "^brimble.packs: Video story-mm-moon.mp4 from .*Samples" "$work/story.log" ||
    fail "story: the story's video was not fetched from the school server"
check_plays story
end_app
card=(457 501) tile=(367 380)
stop_processes
for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
server_pids=()
# Offline: the page takes the cached copy once it has checked it, which marks it played.
touch -d '2001-01-01' "$twinkle"
open_song offline
for _ in $(seq 1 600); do
    [ "$(stat -c %Y "$twinkle")" -gt 1000000000 ] && break
    grep -q "The video .* cannot be played" "$work/offline.log" && break
    sleep 0.1
done
grep -q "The video .* cannot be played" "$work/offline.log" && fail "offline: the cached video was not played"
[ "$(stat -c %Y "$twinkle")" -gt 1000000000 ] || fail "offline: the cached copy was not taken"
check_plays offline
end_app

# 5. The app with a configured server and an announcer whose copy of the song's video
#    is changed: the copy is refused and named in the log, the configured server sends
#    the video, and the publisher's is cached and played.
serve app-upstream "$work/samples" --media "$work/samples-media"
app_upstream=http://127.0.0.1:$port
cp -r "$work/samples-media" "$work/samples-tampered"
printf 'x' | dd of="$work/samples-tampered/song-twinkle.mp4" bs=1 seek=5000 conv=notrunc status=none
serve app-hostile "$work/samples" --media "$work/samples-tampered" --host "$lan" --announce "Prankster"
open_song guarded guarded-data BRIMBLE_CONTENT_SERVER="$app_upstream" BRIMBLE_ALLOW_PLAIN_HTTP=true
for _ in $(seq 1 600); do
    grep -q "Video song-twinkle.mp4: .*fetched from\|The video .* cannot be played" "$work/guarded.log" && break
    sleep 0.1
done
grep -q "^brimble.packs: Refused the video song-twinkle.mp4 from .*Prankster.* has the SHA-256 digest" \
    "$work/guarded.log" || fail "guarded: the tampered video is not named as refused in the log"
grep -q "^brimble.packs: Video song-twinkle.mp4: .*fetched from the content server" "$work/guarded.log" ||
    fail "guarded: the video was not fetched from the configured server after the refusal"
cmp -s "$source_tree/server_assets/media/song-twinkle.mp4" \
    "$work/guarded-data/brimble-education/brimble_media/${twinkle##*/}" || fail "guarded: the cached video is not the publisher's"
check_plays guarded
end_app
echo "classroom media end to end: videos from the found school server with the configured one up," \
    "a tampered video refused and fetched elsewhere, the cache serving with every server stopped," \
    "the app's song video from the school server and then from the cache, a tampered copy refused"
