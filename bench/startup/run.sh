#!/usr/bin/env bash
# Start-up benchmark: wall time from process start to the first drawn frame of the
# splash screen (each program prints the moment of its first frame), against the smallest Qt Quick window, side by side on one virtual
# display. Prints the medians and their ratio (the goal is at most 1.5x).
#   bench/startup/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
cmake --build build -j2 --target brimble_education bench_minimal_quick >/dev/null

# Prints the milliseconds from starting the program to its first frame.
first_frame() {
    local start first
    start=$(date +%s%3N)
    first=$("$@" 2>/dev/null | awk '/^first-frame-ms/ {print $2}')
    echo $((first - start))
}

median() {
    sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/inner.sh" <<INNER
set -euo pipefail
runs=$runs
$(declare -f first_frame median)
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
# No content server: the splash's first frame does not depend on the network.
export BRIMBLE_CONTENT_SERVER=http://127.0.0.1:9 BRIMBLE_EXIT_AFTER_FIRST_FRAME=1
first_frame build/bin/bench_minimal_quick >/dev/null  # warm the caches
first_frame build/bin/brimble_education >/dev/null
# The two programs take turns, so that a slow moment of the machine hits both alike.
: >"$work/baseline" ; : >"$work/app"
for _ in \$(seq 1 \$runs); do
    first_frame build/bin/bench_minimal_quick >>"$work/baseline"
    first_frame build/bin/brimble_education >>"$work/app"
done
baseline=\$(median <"$work/baseline")
app=\$(median <"$work/app")
echo "minimal Qt Quick window: \${baseline} ms (median of \$runs)"
echo "brimble_education splash: \${app} ms (median of \$runs)"
awk -v a="\$app" -v b="\$baseline" 'BEGIN { printf "ratio: %.2fx (goal: at most 1.50x)\n", a / b }'
INNER
xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/inner.sh"
