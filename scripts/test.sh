#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/, and runs every test
# with ctest under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja "${launcher[@]}"
cmake --build build -j2

export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage"
cd build
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j1 "$@"

# The fuzz targets, about a minute each (BRIMBLE_FUZZ_SECONDS), built with clang.
cd ..
fuzz/run.sh
