#!/usr/bin/env bash
# Start-up benchmark, on one virtual display:
# 1. wall time from process start to the first drawn frame of the splash screen (each
#    program prints the moment of its first frame), against the smallest QML screen with
#    text (Qt Quick's module, a window, a rounded rectangle and one line of text: what any
#    first screen pays at least), the programs taking turns; prints the medians and the
#    ratio to it as the headline (goal: at most 1.15x). The smallest Qt Quick window (no
#    QML; its first frame only clears the window) runs alongside, and the ratio to it is
#    a second line;
# 2. time from process start to the home screen on a fresh account (empty home, data,
#    config and cache folders, so GStreamer, fonts and QML caches start cold) against the
#    sample content server on loopback, as scripts/run.sh sets it up (sample packs, a
#    manifest signed by a key made for the run): the splash installs the shared pack
#    first. Prints the median (goal: within 2.3 s; the splash stays at least 2 s), and
#    whether the web engine had started by then (goal: no QtWebEngineProcess and no
#    libQt6WebEngine* mapped in the app at home: the engine starts with the first
#    section).
#   bench/startup/run.sh [runs] [build folder]
# Without a build folder, builds and measures build/; a folder given is measured as it
# is (a saved build of another version, for a side-by-side comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
build=${2:-}
if [ -z "$build" ]; then
    build=build
    cmake --build build -j2 --target brimble_education bench_minimal_quick brimble-packs \
        brimble-content-server >/dev/null
fi

# Prints the milliseconds from starting the program to its first frame.
first_frame() {
    local start first
    start=$(date +%s%3N)
    first=$("$@" 2>/dev/null | awk '/^first-frame-ms/ {print $2}')
    echo $((first - start))
}

# Prints the milliseconds from starting the app on a fresh account to the moment the
# splash hands over to the home screen, then what of the web engine was there at that
# moment: the number of QtWebEngineProcess processes the app had started and of
# libQt6WebEngine* mappings in the app.
time_to_home() {
    local fresh start line shown="" engines=0 mapped=0
    fresh=$(mktemp -d "$work/fresh.XXXXXX")
    mkdir -p "$fresh/home"
    start=$(date +%s%3N)
    coproc APP {
        HOME="$fresh/home" XDG_DATA_HOME="$fresh/data" XDG_CONFIG_HOME="$fresh/config" \
            XDG_CACHE_HOME="$fresh/cache" BRIMBLE_CONTENT_SERVER="$server" \
            BRIMBLE_PUBLISHER_KEYS="$publisherKeys" BRIMBLE_TRACE_ROUTES=1 \
            exec $build/bin/brimble_education 2>&1 >/dev/null
    }
    while IFS= read -r line <&"${APP[0]}"; do
        if [[ $line == *"Route: replace HomePage.qml"* ]]; then
            shown=$(($(date +%s%3N) - start))
            engines=$(pgrep -P "$APP_PID" -f QtWebEngineProcess | wc -l || true)
            mapped=$(grep -c 'libQt6WebEngine' "/proc/$APP_PID/maps" || true)
            break
        fi
    done
    kill "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    rm -rf "$fresh"
    echo "${shown:-failed} $engines $mapped"
}

median() {
    sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The sample content server, as scripts/run.sh runs it, with a publisher key of this run.
sample="$work/sample"
mkdir -p "$sample"
$build/bin/brimble-packs --porcelain keygen "$sample/publisher.pem" >/dev/null
$build/bin/brimble-packs build --sign "$sample/publisher.pem" server_assets/source "$sample/upload" >/dev/null
publisherKeys=$($build/bin/brimble-packs --porcelain public-key "$sample/publisher.pem" | cut -f2)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
$build/bin/brimble-content-server --host 127.0.0.1 --port "$port" --root "$sample/upload" --app-version 1 \
    >/dev/null 2>"$sample/server.log" &
server_pid=$!
server="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
    if curl -fsS -o /dev/null "$server/resource/brimbleeduction/assets/upload/manifest.json" 2>/dev/null; then
        break
    fi
    sleep 0.1
done

cat >"$work/inner.sh" <<INNER
set -euo pipefail
runs=$runs
work="$work"
build="$build"
server="$server"
publisherKeys="$publisherKeys"
$(declare -f first_frame time_to_home median)
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
# No content server: the splash's first frame does not depend on the network.
export BRIMBLE_CONTENT_SERVER=http://127.0.0.1:9
export BRIMBLE_EXIT_AFTER_FIRST_FRAME=1
# Run as root, the app starts only with the web engine's sandbox off (see brimble_education(1)).
if [ "\$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
first_frame \$build/bin/bench_minimal_quick >/dev/null  # warm the caches
first_frame \$build/bin/bench_minimal_quick --qml >/dev/null
first_frame \$build/bin/brimble_education >/dev/null
# The programs take turns, so that a slow moment of the machine hits all alike.
: >"$work/baseline" ; : >"$work/qml" ; : >"$work/app"
for _ in \$(seq 1 \$runs); do
    first_frame \$build/bin/bench_minimal_quick >>"$work/baseline"
    first_frame \$build/bin/bench_minimal_quick --qml >>"$work/qml"
    first_frame \$build/bin/brimble_education >>"$work/app"
done
spread() { echo "median of \$runs; \$(sort -n "\$1" | head -1)-\$(sort -n "\$1" | tail -1)"; }
baseline=\$(median <"$work/baseline")
qml=\$(median <"$work/qml")
app=\$(median <"$work/app")
awk -v a="\$app" -v b="\$baseline" -v q="\$qml" 'BEGIN {
    printf "first frame: %.2fx the smallest QML screen with text (goal: at most 1.15x)\n", a / q
    printf "  and %.2fx the smallest Qt Quick window without QML\n", a / b }'
echo "brimble_education splash: \${app} ms (\$(spread "$work/app"))"
echo "minimal QML screen with text: \${qml} ms (\$(spread "$work/qml"))"
echo "minimal Qt Quick window: \${baseline} ms (\$(spread "$work/baseline"))"

unset BRIMBLE_EXIT_AFTER_FIRST_FRAME
homeRuns=\$(( runs < 5 ? runs : 5 ))
: >"$work/home"
: >"$work/engine"
for _ in \$(seq 1 \$homeRuns); do
    read -r shown engines mapped < <(time_to_home)
    echo "\$shown" >>"$work/home"
    echo "\$engines \$mapped" >>"$work/engine"
done
echo "home screen on a fresh account, shared pack installed from the sample server: \$(median <"$work/home") ms after start (median of \$homeRuns: \$(tr '\n' ' ' <"$work/home"); goal: at most 2300 ms)"
awk '{ engines += \$1; mapped += \$2 } END {
    if (engines + mapped == 0)
        printf "web engine at home: none (no QtWebEngineProcess, no libQt6WebEngine* mapped) in all %d runs\n", NR
    else
        printf "web engine at home: started (QtWebEngineProcess %d, libQt6WebEngine* mappings %d over %d runs; goal: none)\n", engines, mapped, NR }' "$work/engine"
INNER
xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/inner.sh"
