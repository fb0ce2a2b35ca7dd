#!/usr/bin/env bash
# netns-run.sh COMMAND [ARG...]: runs COMMAND in a network namespace of its own, with a
# private system bus and an avahi-daemon that sees only that namespace's loopback, so
# that nothing announced or browsed leaves the machine. Needs root (or a user namespace
# that may make network namespaces); otherwise it exits with status 77 (skipped) and
# says why.
#
# In the namespace, the environment variable NETNS_AVAHI_PID holds the daemon's process
# id (a test may stop it) and NETNS_RUN its private /run. With NETNS_NO_AVAHI=1 the
# daemon is not started (the private bus alone). With NETNS_LAN=1 the namespace also has
# a local network of its own (a veth pair, 10.77.0.1/24 on brimble-lan0, whose address is
# in NETNS_LAN_ADDRESS), and the daemon announces and browses there instead of on lo.
#
# The exit status is COMMAND's; 77 when the namespace cannot be made; 1 when the bus or
# the daemon does not come up.
set -euo pipefail
readonly kSkip=77

if [ "${1:-}" != "--inside" ]; then
    [ $# -ge 1 ] || { echo "usage: netns-run.sh COMMAND [ARG...]" >&2; exit 2; }
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: needs root to make a network namespace with its own avahi-daemon" >&2
        exit $kSkip
    fi
    for tool in unshare ip dbus-daemon avahi-daemon; do
        if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
            echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)" >&2
            exit $kSkip
        fi
    done
    if ! unshare --net --mount true 2>/dev/null; then
        echo "SKIP: this machine does not allow a network namespace (unshare --net --mount)" >&2
        exit $kSkip
    fi
    exec unshare --net --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift

export PATH="$PATH:/usr/sbin:/sbin"
ip link set lo up
ip link set lo multicast on
avahi_interfaces=lo
if [ "${NETNS_LAN:-0}" = 1 ]; then
    ip link add brimble-lan0 type veth peer name brimble-lan1
    ip addr add 10.77.0.1/24 dev brimble-lan0
    ip link set brimble-lan0 up
    ip link set brimble-lan1 up
    export NETNS_LAN_ADDRESS=10.77.0.1
    avahi_interfaces=brimble-lan0
fi

# A private /run: the system bus's socket and the daemon's pid file live there.
run=$(mktemp -d)
mount --bind "$run" /run
mkdir -p /run/dbus /run/avahi-daemon
export NETNS_RUN=/run

dbus_pid=""
avahi_pid=""
finish() {
    set +e
    [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
    [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
    umount --lazy /run 2>/dev/null
    rm -rf "$run" 2>/dev/null
    return 0
}
trap finish EXIT

# The private system bus starts none of the machine's services: no service folders (the
# machine's avahi-daemon, or any other, could otherwise be started by activation).
cat >/run/dbus/system.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file=/run/dbus/system.conf --fork --print-pid=3 3>/run/dbus/started-pid
dbus_pid=$(cat /run/dbus/started-pid)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

# Polls (at most 10 s) until NAME has an owner on the private system bus.
wait_for_bus_name() {
    for _ in $(seq 1 200); do
        if dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

if [ "${NETNS_NO_AVAHI:-0}" != 1 ]; then
    cat >/run/avahi-daemon/avahi-daemon.conf <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$avahi_interfaces
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    avahi-daemon --no-drop-root --no-chroot --no-rlimits -f /run/avahi-daemon/avahi-daemon.conf \
        >/run/avahi-daemon/log 2>&1 &
    avahi_pid=$!
    export NETNS_AVAHI_PID=$avahi_pid
    if ! wait_for_bus_name org.freedesktop.Avahi ||
        ! dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetVersionString >/dev/null; then
        echo "netns-run.sh: avahi-daemon did not come up on the private bus:" >&2
        cat /run/avahi-daemon/log >&2
        exit 1
    fi
fi

set +e
"$@"
status=$?
set -e
exit $status
