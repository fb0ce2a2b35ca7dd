#!/usr/bin/env bash
# Builds the fuzz targets with clang (the `fuzz` preset, into build-fuzz/) and runs
# each one for a bounded time on its seed corpus (fuzz/corpus/TARGET). New inputs go to
# build-fuzz/corpus/, never into the repository. A crash, a leak or a sanitizer report
# fails the run and leaves the input as build-fuzz/crash-*: add it to the ordinary
# tests as a fixture.
#   fuzz/run.sh [SECONDS_PER_TARGET]   (default 60; BRIMBLE_FUZZ_SECONDS also sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${BRIMBLE_FUZZ_SECONDS:-60}}"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# build-fuzz/ of a checkout from before the fuzz build joined the main project.
if grep -qs '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/fuzz$' build-fuzz/CMakeCache.txt; then
    rm -rf build-fuzz
fi
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz

status=0
for target in fuzz_manifest fuzz_unpack fuzz_content_server; do
    work="build-fuzz/corpus/$target"
    mkdir -p "$work"
    echo "fuzzing $target for ${seconds} s"
    if ! (cd build-fuzz && "bin/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
            -max_len=65536 -print_final_stats=1 "corpus/$target" "../fuzz/corpus/$target" \
            >"$target.log" 2>&1); then
        echo "$target failed; see build-fuzz/$target.log and build-fuzz/crash-*" >&2
        tail -n 40 "build-fuzz/$target.log" >&2
        status=1
    else
        grep -E '^(stat::number_of_executed_units|Done)' "build-fuzz/$target.log" || true
    fi
done
exit $status
