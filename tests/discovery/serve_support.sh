# Sourced by the discovery tests after script_support.sh; needs $bin (the build's bin
# folder) and the array server_pids, which the script's stop_processes ends.
#
# serve TAG ROOT ARG...: a content server on ROOT with the given options, its output in
# $work/TAG.out and $work/TAG.err; sets port. With --announce among the options, it
# waits until the server has said whether it is announced, and fails unless it is.
serve() {
    local tag=$1 root=$2
    shift 2
    local announcing=false
    [[ "$*" == *--announce* ]] && announcing=true
    "$bin/brimble-content-server" --port 0 --root "$root" --tokens "$work/$tag-tokens.jsonl" \
        --notices "$work/$tag-notices.json" "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
    server_pids+=($!)
    for _ in $(seq 1 600); do
        if grep -q "Listening on" "$work/$tag.out" 2>/dev/null; then
            ! $announcing && break
            grep -q "announced on the local network as\|not announced" "$work/$tag.err" && break
        fi
        sleep 0.05
    done
    if $announcing; then
        grep -q "announced on the local network as" "$work/$tag.err" || fail "$tag was not announced"
    fi
    port=$(sed -n 's/.*Listening on http:[^ ]*:\([0-9]*\)$/\1/p' "$work/$tag.out")
    [ -n "$port" ] || fail "$tag did not start"
}
