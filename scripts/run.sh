#!/usr/bin/env bash
# Runs the app against the sample content server on this machine: installs what is
# missing, builds into build/, builds the sample packs from server_assets/source and
# signs their manifest with the sample publisher's key (made on first use and kept in
# build/sample-publisher.pem, readable by its owner only), serves them on loopback and
# opens the app trusting that key. Arguments are passed to the app.
#
#   BRIMBLE_SAMPLE_PORT          port of the sample server (default 8787)
#   BRIMBLE_SAMPLE_APP_VERSION   version code the server reports (default 2, so the
#                                update notice shows; 1 hides it)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/build-setup.sh
cmake --preset dev "${launcher[@]}"
cmake --build build -j2 --target brimble_education brimble-packs brimble-content-server

sample=build/sample-content
mkdir -p "$sample"
# With the media index (server_assets/media/media.json), so that `brimble-packs mirror`
# of the sample server copies the videos too.
media_args=()
if [ -d server_assets/media ]; then
    media_args=(--media server_assets/media)
fi

# The sample publisher's key: the app trusts the manifest because this key signed it,
# as it would trust a real publisher's.
key=build/sample-publisher.pem
if [ ! -e "$key" ]; then
    build/bin/brimble-packs --porcelain keygen "$key" >/dev/null
fi
build/bin/brimble-packs build --sign "$key" "${media_args[@]}" server_assets/source "$sample/upload"
BRIMBLE_PUBLISHER_KEYS=$(build/bin/brimble-packs --porcelain public-key "$key" | cut -f2)
export BRIMBLE_PUBLISHER_KEYS

port=${BRIMBLE_SAMPLE_PORT:-8787}
server_args=(--host 127.0.0.1 --port "$port" --root "$sample/upload"
    --app-version "${BRIMBLE_SAMPLE_APP_VERSION:-2}" --tokens "$sample/tokens.jsonl")
if [ -d server_assets/media ]; then
    server_args+=(--media server_assets/media)
fi
build/bin/brimble-content-server "${server_args[@]}" >"$sample/server.out" 2>"$sample/server.log" &
server_pid=$!

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT TERM

base="http://127.0.0.1:$port"
manifest="$base/resource/brimbleeduction/assets/upload/manifest.json"
for _ in $(seq 1 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "run.sh: the sample content server stopped:" >&2
        cat "$sample/server.log" >&2
        exit 1
    fi
    if curl -fsS -o /dev/null "$manifest" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if ! curl -fsS -o /dev/null "$manifest"; then
    echo "run.sh: the sample content server does not answer at $manifest" >&2
    exit 1
fi
echo "Sample content server: $base (requests logged in $sample/server.log)"
echo "Manifest signed by the sample publisher's key $BRIMBLE_PUBLISHER_KEYS ($key)"

export BRIMBLE_CONTENT_SERVER="$base"
# Chromium (the web view) refuses to run as root with its sandbox on.
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

app=(build/bin/brimble_education "$@")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    app=(dbus-run-session -- "${app[@]}")
fi
status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: running the app on a virtual display (xvfb-run, 1920x1080)."
    export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --disable-dev-shm-usage}"
    xvfb-run -a -s "-screen 0 1920x1080x24" "${app[@]}" || status=$?
else
    "${app[@]}" || status=$?
fi
exit "$status"
