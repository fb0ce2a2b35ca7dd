#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++, configures and builds
# the `dev` preset into build/, and runs every test with ctest under a virtual display.
# Then runs the fuzz targets (the `fuzz` preset, see fuzz/run.sh), builds the same tree
# with AddressSanitizer and UndefinedBehaviorSanitizer (the `asan` preset) into
# build-asan/ and runs every test there too (BRIMBLE_SANITIZERS=0 skips that run).
# Arguments go to both ctest runs, e.g. `-L unit` for the fast tests alone or
# `-R test_content_server` for one test; BRIMBLE_FUZZ_SECONDS=0 skips the fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build-setup.sh
# Unformatted C++ fails the run before anything is built.
scripts/check-format.sh
if [ ${#launcher[@]} -gt 0 ]; then
    # Paths relative to the checkout, so that a clone in another folder hits the cache.
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake --preset dev "${launcher[@]}"
cmake --build --preset dev

export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-dev-shm-usage"
# ctest with the test preset of that name (output on failure, one test at a time), on a
# session bus of its own that starts none of the machine's services (a notification
# daemon would take the name the tests' stand-in service takes).
run_suite() {
    xvfb-run -a -s "-screen 0 1920x1080x24" \
        dbus-run-session --config-file="$PWD/tests/support/session-bus.conf" -- ctest --preset "$1" "${@:2}"
}
run_suite dev "$@"

# The fuzz targets, about a minute each (BRIMBLE_FUZZ_SECONDS), built with clang.
if [ "${BRIMBLE_FUZZ_SECONDS:-60}" != 0 ]; then
    fuzz/run.sh
fi

if [ "${BRIMBLE_SANITIZERS:-1}" = 0 ]; then
    exit 0
fi
# The asan preset builds with -O1, which keeps the build and its run short enough for CI.
cmake --preset asan "${launcher[@]}"
cmake --build --preset asan
# Its test preset sets ASAN_OPTIONS and UBSAN_OPTIONS: Qt WebEngine deletes some of its
# own objects through a base without a virtual destructor when a view goes away (a
# new/delete size mismatch inside Qt, not ours), so that one check is off. Leak reports
# at exit are off too: they list what Qt WebEngine and fontconfig keep until the
# process ends, and the frames of coroutines that a test leaves waiting (a page it
# never closes), none of them a memory error. Reports stop the test with a stack.
run_suite asan "$@"
