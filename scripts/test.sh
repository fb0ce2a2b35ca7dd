#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++, configures and builds
# into build/, and runs every test with ctest under a virtual display. Then builds the
# same tree with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and
# runs every test there too (BRIMBLE_SANITIZERS=0 skips that second run).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build-setup.sh
# Unformatted C++ fails the run before anything is built.
scripts/check-format.sh
if [ ${#launcher[@]} -gt 0 ]; then
    # Paths relative to the checkout, so that a clone in another folder hits the cache.
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S . -B build -G Ninja "${launcher[@]}"
cmake --build build -j2

export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage"
run_suite() {
    (cd "$1" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j1 "${@:2}")
}
run_suite build "$@"

# The fuzz targets, about a minute each (BRIMBLE_FUZZ_SECONDS), built with clang.
fuzz/run.sh

if [ "${BRIMBLE_SANITIZERS:-1}" = 0 ]; then
    exit 0
fi
# -O1 keeps the sanitizer build and its run short enough for CI.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS="$sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize"
cmake --build build-asan -j2
# Qt WebEngine deletes some of its own objects through a base without a virtual
# destructor when a view goes away (a new/delete size mismatch inside Qt, not ours):
# that one check is off. Leak reports at exit are off too: they list what Qt WebEngine
# and fontconfig keep until the process ends, and the frames of coroutines that a test
# leaves waiting (a page it never closes), none of them a memory error.
export ASAN_OPTIONS="new_delete_type_mismatch=0:detect_leaks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build-asan "$@"
