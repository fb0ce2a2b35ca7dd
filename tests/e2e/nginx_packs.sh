#!/usr/bin/env bash
# End to end: packs served by a real web server (Debian's nginx), as a school or a CDN
# serves a mirror folder.
#  1. brimble-packs mirror copies a folder of packs into a mirror; nginx serves the
#     mirror on a loopback port; ensure installs from it.
#  2. A download killed at 60 % is continued by the next ensure: nginx's access log
#     shows that only the missing bytes were sent (206), and the pack verifies.
# Arguments: the build's bin folder.
set -euo pipefail
bin=$1
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
    echo "nginx is not installed (scripts/install-deps.sh installs nginx-light)" >&2
    exit 1
fi
nginx_pid=""
packs_pid=""
stop_processes() {
    [ -n "$packs_pid" ] && kill -9 "$packs_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_support.sh"

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset BRIMBLE_CONTENT_SERVER

# Two packs: a small one, and one of incompressible media big enough to be cut.
mkdir -p "$work/source/shared_assets" "$work/source/big/media"
echo '<html>shared</html>' >"$work/source/shared_assets/index.html"
echo 'GIF89a' >"$work/source/shared_assets/bg.gif"
echo '<html>big</html>' >"$work/source/big/index.html"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/source/big/media/clip.mp4"
echo '{"packs": {"shared_assets": {"version": 1}, "big": {"version": 2, "dependencies": ["shared_assets"]}}}' \
    >"$work/source/packs.json"
upload=resource/brimbleeduction/assets/upload
mkdir -p "$work/built/$upload"
"$bin/brimble-packs" build "$work/source" "$work/built/$upload" >"$work/build.out" || fail "build"
# A folder in the server's layout is a content server itself: mirror it.
"$bin/brimble-packs" --server "$work/built" mirror "$work/mirror" >"$work/mirror.out" 2>"$work/mirror.err" ||
    fail "mirror"
grep -q "^mirrored	big	2	fetched$" "$work/mirror.out" || fail "mirror output"
size=$(stat -c %s "$work/mirror/$upload/big-2.zip")

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx-temp"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
    types { application/json json; application/zip zip; }
    default_type application/octet-stream;
    log_format bytes '\$request_uri \$status \$body_bytes_sent "\$http_range"';
    access_log $work/nginx-access.log bytes;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/mirror;
        # Slow enough that the download can be cut in the middle.
        location ~ \\.zip\$ { limit_rate 1m; }
    }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/$upload/manifest.json" 2>/dev/null && break
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start"
    sleep 0.1
done
server="http://127.0.0.1:$port"

# 1. The small pack installs from nginx.
"$bin/brimble-packs" --server "$server" ensure shared_assets >"$work/ensure1.out" 2>"$work/ensure1.err" ||
    fail "ensure shared_assets"
grep -q "^ready	shared_assets	" "$work/ensure1.out" || fail "no ready line for shared_assets"

# 2. Killed at 60 %, as by a power cut.
"$bin/brimble-packs" --server "$server" --porcelain ensure big >"$work/ensure2.out" 2>"$work/ensure2.err" &
packs_pid=$!
cut=""
for _ in $(seq 1 600); do
    if awk -F'\t' '$1 == "big" && $2 + 0 >= 0.6 && $2 + 0 < 0.96 { found = 1 } END { exit !found }' \
        "$work/ensure2.out"; then
        kill -9 "$packs_pid"
        wait "$packs_pid" 2>/dev/null || true
        packs_pid=""
        cut=$(stat -c %s "$work/data/brimble-education/brimble_content/.downloads/big-2.zip.part")
        break
    fi
    kill -0 "$packs_pid" 2>/dev/null || fail "the download ended before it could be cut"
    sleep 0.05
done
[ -n "$cut" ] || fail "the download never reached 60 %"
[ "$cut" -ge $((size * 6 / 10)) ] && [ "$cut" -lt "$size" ] || fail "part file of $cut bytes (archive $size)"

"$bin/brimble-packs" --server "$server" --porcelain ensure big >"$work/ensure3.out" 2>"$work/ensure3.err" ||
    fail "resumed ensure"
grep -q "^ready	big	" "$work/ensure3.out" || fail "no ready line for big"
# The progress went on from where it was cut.
first=$(awk -F'\t' '$1 == "big" { print $2; exit }' "$work/ensure3.out")
awk -v f="$first" 'BEGIN { exit !(f >= 0.6) }' || fail "progress started again at $first"

# nginx logs a request when it ends; the resumed one sent only the rest.
for _ in $(seq 1 50); do
    grep -q "^/$upload/big-2.zip 206 " "$work/nginx-access.log" && break
    sleep 0.1
done
line=$(grep "^/$upload/big-2.zip 206 " "$work/nginx-access.log") || fail "no 206 answer in the access log"
sent=$(echo "$line" | awk '{ print $3 }')
[ "$sent" -eq $((size - cut)) ] || fail "the resumed request sent $sent bytes, expected $((size - cut))"
echo "$line" | grep -q "\"bytes=$cut-\"" || fail "the resumed request asked for: $line"

"$bin/brimble-packs" --porcelain verify big >"$work/verify.out" 2>&1 || fail "verify after the resumed install"
grep -qx "big	ok" "$work/verify.out" || fail "verify output"
echo "nginx end to end: installed; resumed at $cut of $size bytes, sent $sent"
