#!/usr/bin/env bash
# The installed app, away from the build tree:
#  1. `cmake --install` into a temporary DESTDIR gives the layout of a Debian install,
#     with relative library paths only; the desktop file and the AppStream data validate.
#  2. A line in the machine's settings file points the installed brimble-packs at the
#     sample server, which installs packs from it.
#  3. The installed app, with that server gone, reaches the home screen with its
#     pictures (the route line in its log, no missing image, a colourful window grab)
#     and opens the songs pack in its web view.
# Arguments: the build folder, the source tree, a folder for the window grab.
set -euo pipefail
build=$1
source_tree=$2
out=$3
server_pid=""
app_pid=""
stop_processes() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"

# differing_pixels A B: how many pixels of two grabs differ clearly (ImageMagick may
# write the count as 1.3e+06).
differing_pixels() {
    compare -metric AE -fuzz 15% "$1" "$2" null: 2>&1 | awk '{ printf "%d", $1 }' || true
}

# ---- 1. install and look at what was installed
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.out" 2>&1 || fail "cmake --install failed"
prefix="$root/usr"
for program in brimble_education brimble-packs brimble-content-server; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
libdir=$(dirname "$(find "$prefix/lib" -name libApp.so -path '*/brimble-education/*' | head -n 1)")
[ -d "$libdir" ] || fail "the private library folder is missing"
for lib in libBrimbleCore.so libApp.so libBrimbleWebView.so libBrimbleAudio.so; do
    [ -f "$libdir/$lib" ] || fail "$lib is not in $libdir"
done
# The web view's QML module, which the engine loads when the first page opens.
for file in qmldir libBrimbleWebViewPlugin.so; do
    [ -f "$libdir/qml/Brimble/WebView/$file" ] || fail "qml/Brimble/WebView/$file is not in $libdir"
done
for asset in assets/main.gif assets/card1.png assets/main.mp3 server_assets/source/shared_assets/main-logo.png; do
    [ -f "$prefix/share/brimble-education/$asset" ] || fail "share/brimble-education/$asset is not installed"
done
[ ! -e "$prefix/share/brimble-education/assets/make-assets.sh" ] || fail "the asset script is installed"
app_id=org.brimble.Education
for file in "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml" \
    "share/icons/hicolor/scalable/apps/$app_id.svg" "share/icons/hicolor/48x48/apps/$app_id.png" \
    "share/icons/hicolor/256x256/apps/$app_id.png" share/man/man1/brimble_education.1.gz \
    share/man/man1/brimble-packs.1.gz share/man/man1/brimble-content-server.1.gz \
    lib/systemd/system/brimble-content-server.service; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# Only relative library paths, and every library of ours found in the install.
for binary in "$prefix"/bin/* "$libdir"/*.so; do
    runpath=$(readelf -d "$binary" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
    case "$runpath" in
        *"$build"* | "" | /*) fail "$(basename "$binary") has the library path '$runpath'" ;;
    esac
done
ldd "$prefix/bin/brimble_education" "$libdir/libBrimbleWebView.so" "$libdir/libBrimbleAudio.so" \
    "$libdir/qml/Brimble/WebView/libBrimbleWebViewPlugin.so" >"$work/ldd.out"
for resolved in $(sed -n 's/.*lib\(App\|BrimbleCore\|BrimbleWebView\)\.so => \([^ ]*\).*/\2/p' "$work/ldd.out"); do
    [ "$(dirname "$(realpath "$resolved")")" = "$(realpath "$libdir")" ] || fail "$resolved is outside the install"
done
grep -q "not found" "$work/ldd.out" && fail "a library is missing: $(grep 'not found' "$work/ldd.out")"
desktop-file-validate "$prefix/share/applications/$app_id.desktop" >"$work/desktop.out" 2>&1 ||
    fail "desktop-file-validate: $(cat "$work/desktop.out")"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >"$work/metainfo.out" 2>&1 ||
    fail "appstreamcli validate: $(cat "$work/metainfo.out")"
grep -q "^Exec=brimble_education$" "$prefix/share/applications/$app_id.desktop" || fail "the desktop file's Exec"
grep -q "^Icon=$app_id$" "$prefix/share/applications/$app_id.desktop" || fail "the desktop file's Icon"

# ---- 2. the machine's settings file points brimble-packs at the sample server
"$prefix/bin/brimble-packs" build "$source_tree/server_assets/source" "$work/upload" >"$work/build.out"
start_content_server "$prefix/bin/brimble-content-server" "$work/upload"

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/xdg"
unset BRIMBLE_CONTENT_SERVER BRIMBLE_ASSETS_DIR BRIMBLE_FULLSCREEN BRIMBLE_ALLOW_PLAIN_HTTP
mkdir -p "$work/xdg/brimble-education"
printf '# the school server\ncontent_server = %s\n' "$base" >"$work/xdg/brimble-education/settings.conf"
"$prefix/bin/brimble-packs" settings >"$work/settings.out"
grep -qP "^content_server\t$base\t$work/xdg/brimble-education/settings.conf$" "$work/settings.out" ||
    fail "brimble-packs settings: $(cat "$work/settings.out")"
"$prefix/bin/brimble-packs" ensure shared_assets songs >"$work/ensure.out" 2>"$work/ensure.log" ||
    fail "the installed brimble-packs could not install from the server in the settings file"
grep -q "^ready	songs	$XDG_DATA_HOME/brimble-education/brimble_content/songs/" "$work/ensure.out" ||
    fail "no ready line for songs"
grep -q "GET /resource/brimbleeduction/assets/upload/songs-" "$work/server.log" || fail "songs did not come from the server"

# ---- 3. the installed app, offline, reaches its home screen with its pictures
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
[ -n "${DISPLAY:-}" ] || fail "no display (run under xvfb-run)"
BRIMBLE_TRACE_ROUTES=1 QTWEBENGINE_DISABLE_SANDBOX=1 "$prefix/bin/brimble_education" --fullscreen \
    >"$work/app.out" 2>"$work/app.log" &
app_pid=$!
started=$SECONDS
until grep -q "Route: replace HomePage.qml" "$work/app.log"; do
    kill -0 "$app_pid" 2>/dev/null || fail "the installed app ended before its home screen"
    [ $((SECONDS - started)) -lt 60 ] || fail "the installed app showed no home screen within 60 s"
    sleep 0.2
done
# The splash fades into the home screen: wait until the window grab is colourful, far
# from the splash's and settled (two grabs in a row nearly alike; only the small
# animations move).
import -window root "$work/splash.png"
total=$(($(identify -format '%w*%h' "$work/splash.png")))
cp "$work/splash.png" "$work/previous.png"
colours=0
settled=no
for _ in $(seq 1 100); do
    import -window root "$work/home.png" 2>/dev/null || true
    colours=$(identify -format '%k' "$work/home.png" 2>/dev/null || echo 0)
    if [ "$colours" -gt 2000 ] && [ "$(differing_pixels "$work/splash.png" "$work/home.png")" -gt $((total / 5)) ] &&
        [ "$(differing_pixels "$work/previous.png" "$work/home.png")" -lt $((total / 10)) ]; then
        settled=yes
        break
    fi
    cp "$work/home.png" "$work/previous.png"
    sleep 0.2
done
mkdir -p "$out"
cp "$work/home.png" "$out/installed-home.png" 2>/dev/null || true
[ "$colours" -gt 2000 ] || fail "the window grab is nearly blank ($colours colours; $out/installed-home.png)"
[ "$settled" = yes ] || fail "no settled home screen after the splash ($out/installed-home.png)"
kill -0 "$app_pid" 2>/dev/null || fail "the installed app ended on its own"
grep -E "Cannot open|is not installed" "$work/app.log" && fail "the installed app misses a file or module"

# The songs card opens its installed pack in the web view, whose library is loaded
# from the private library folder only now.
window=$(xdotool search --pid "$app_pid" --onlyvisible 2>/dev/null | head -n 1)
[ -n "$window" ] || fail "no window of the installed app"
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --window "$window" $((WIDTH * 358 / 1000)) $((HEIGHT * 696 / 1000)) click 1
started=$SECONDS
until grep -q "Route: push FlashcardsWebViewPage.qml" "$work/app.log"; do
    kill -0 "$app_pid" 2>/dev/null || fail "the installed app ended after the card tap"
    [ $((SECONDS - started)) -lt 30 ] || fail "the songs card did not open its page"
    sleep 0.2
done
# The page is drawn: a colourful grab, far from the home screen's.
shown=no
while [ $((SECONDS - started)) -lt 60 ]; do
    grep -h "could not be loaded" "$work/app.out" "$work/app.log" && fail "the web view library was not found"
    kill -0 "$app_pid" 2>/dev/null || fail "the installed app ended while opening the page"
    import -window root "$work/page.png" 2>/dev/null || true
    colours=$(identify -format '%k' "$work/page.png" 2>/dev/null || echo 0)
    if [ "$colours" -gt 2000 ] && [ "$(differing_pixels "$work/home.png" "$work/page.png")" -gt $((total / 3)) ]; then
        shown=yes
        break
    fi
    sleep 0.3
done
cp "$work/page.png" "$out/installed-songs.png" 2>/dev/null || true
[ "$shown" = yes ] || fail "the songs page was not drawn ($out/installed-songs.png)"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS"
