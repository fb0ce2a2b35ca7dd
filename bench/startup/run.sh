#!/usr/bin/env bash
# Start-up benchmark, on one virtual display:
# 1. wall time from process start to the first drawn frame of the splash screen (each
#    program prints the moment of its first frame), against the smallest QML screen with
#    text (Qt Quick's module, a window, a rounded rectangle and one line of text: what any
#    first screen pays at least), the programs taking turns; prints the medians and the
#    ratio to it as the headline (goal: at most 1.15x). The smallest Qt Quick window (no
#    QML; its first frame only clears the window) runs alongside, and the ratio to it is
#    a second line;
# 2. time from process start to the home screen on a fresh account (empty data, config
#    and cache folders, so GStreamer, fonts and QML caches start cold; no content
#    server); prints the median (goal: within 2.3 s; the splash stays at least 2 s).
#   bench/startup/run.sh [runs] [build folder]
# Without a build folder, builds and measures build/; a folder given is measured as it
# is (a saved build of another version, for a side-by-side comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
build=${2:-}
if [ -z "$build" ]; then
    build=build
    cmake --build build -j2 --target brimble_education bench_minimal_quick >/dev/null
fi

# Prints the milliseconds from starting the program to its first frame.
first_frame() {
    local start first
    start=$(date +%s%3N)
    first=$("$@" 2>/dev/null | awk '/^first-frame-ms/ {print $2}')
    echo $((first - start))
}

# Prints the milliseconds from starting the app on a fresh account to the moment the
# splash hands over to the home screen.
time_to_home() {
    local fresh start line shown=""
    fresh=$(mktemp -d "$work/fresh.XXXXXX")
    start=$(date +%s%3N)
    coproc APP {
        XDG_DATA_HOME="$fresh/data" XDG_CONFIG_HOME="$fresh/config" XDG_CACHE_HOME="$fresh/cache" \
            BRIMBLE_TRACE_ROUTES=1 exec $build/bin/brimble_education 2>&1 >/dev/null
    }
    while IFS= read -r line <&"${APP[0]}"; do
        if [[ $line == *"Route: replace HomePage.qml"* ]]; then
            shown=$(($(date +%s%3N) - start))
            break
        fi
    done
    kill "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    rm -rf "$fresh"
    echo "${shown:-failed}"
}

median() {
    sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/inner.sh" <<INNER
set -euo pipefail
runs=$runs
work="$work"
build="$build"
$(declare -f first_frame time_to_home median)
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
# No content server: the splash's first frame does not depend on the network.
export BRIMBLE_CONTENT_SERVER=http://127.0.0.1:9
export BRIMBLE_EXIT_AFTER_FIRST_FRAME=1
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
echo "minimal Qt Quick window: \${baseline} ms (\$(spread "$work/baseline"))"
echo "minimal QML screen with text: \${qml} ms (\$(spread "$work/qml"))"
echo "brimble_education splash: \${app} ms (\$(spread "$work/app"))"
awk -v a="\$app" -v b="\$baseline" -v q="\$qml" 'BEGIN {
    printf "ratio to the minimal QML screen with text: %.2fx (goal: at most 1.15x)\n", a / q
    printf "ratio to the minimal Qt Quick window without QML: %.2fx\n", a / b }'

unset BRIMBLE_EXIT_AFTER_FIRST_FRAME
homeRuns=\$(( runs < 5 ? runs : 5 ))
: >"$work/home"
for _ in \$(seq 1 \$homeRuns); do
    time_to_home >>"$work/home"
done
echo "home screen on a fresh account: \$(median <"$work/home") ms after start (median of \$homeRuns: \$(tr '\n' ' ' <"$work/home"); goal: at most 2300 ms)"
INNER
xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/inner.sh"
