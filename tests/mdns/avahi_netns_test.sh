#!/usr/bin/env bash
# mDNS announcements against a real avahi daemon.
#
#   avahi_netns_test.sh PROBE
#
# Everything runs in network, mount and process namespaces of the test's
# own: a veth pair is the only network, so no announcement leaves the
# machine, and D-Bus and avahi run on a private tmpfs /run. When the
# script inside the namespaces ends, the kernel ends every process left
# there. PROBE is the mdns_probe program (one configuration per input line).
#
# Exit status 77 (skipped) when namespaces cannot be made here.
set -euo pipefail

readonly ADDR=10.213.0.1
readonly SKIP=77

fail() { echo "FAIL: $*" >&2; exit 1; }

dbus_pid="" avahi_pid="" probe_pid=""
inside() {
  local probe=$1 conf=/run/bramblecot-avahi-daemon.conf
  cleanup() {
    # By pid, in reverse order of start; the namespace ending covers the rest.
    [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
    [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
    [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null
    return 0
  }
  trap cleanup EXIT

  ip link set lo up
  ip link add d0 type veth peer name d1
  ip addr add "$ADDR/24" dev d0
  ip link set d0 multicast on up
  ip link set d1 multicast on up

  # A private /run: the machine's own bus and avahi directories are neither
  # seen nor touched, and nothing is left behind, not even the daemon's
  # configuration.
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir /run/dbus /run/avahi-daemon

  cat >"$conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

  dbus-daemon --system --fork
  dbus_pid=$(cat /run/dbus/pid)
  avahi-daemon --no-drop-root --no-chroot -D -f "$conf"
  avahi_pid=$(cat /run/avahi-daemon/pid)
  echo "dbus-daemon pid $dbus_pid, avahi-daemon pid $avahi_pid (namespace pids)"

  # The daemon is ready once it has claimed its host name (server state 2).
  local state=""
  for _ in $(seq 100); do
    state=$(dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '/int32/ {print $2}') || true
    [ "$state" = 2 ] && break
    sleep 0.1
  done
  [ "$state" = 2 ] || fail "avahi-daemon did not reach the running state (state '$state')"

  coproc PROBE { NO_COLOR=1 exec "$probe" 2>&1; }
  probe_pid=$PROBE_PID
  # bash forgets the coprocess's descriptors once it has ended.
  probe_in=${PROBE[1]} probe_out=${PROBE[0]}

  # Sends one configuration line and collects the registry the probe prints.
  registry=""
  sync_names() {
    echo "> sync: $*"
    echo "$*" >&"$probe_in"
    registry=""
    local line
    while IFS= read -r -t 60 line <&"$probe_out"; do
      case $line in
        done) return 0 ;;
        registered\ *) registry+="${line#registered }"$'\n' ;;
      esac
      echo "  probe: $line"
    done
    fail "the probe ended or stalled without answering"
  }

  resolves() {  # host -> true when it resolves to our address
    avahi-resolve -4 -n "$1" 2>/dev/null | grep -qx "$1"$'\t'"$ADDR"
  }
  # avahi-browse -p, resolved: "=;d0;IPv4;shop;Web Site;local;shop.local;10.213.0.1;8080;"
  service_ports() {  # instance -> resolved ports of its _http._tcp service
    avahi-browse -r -p -t _http._tcp 2>/dev/null |
      awk -F';' -v i="$1" '$1 == "=" && $3 == "IPv4" && $4 == i {print $7 " " $8 " " $9}' | sort -u
  }
  # Retries a check: announcements need a moment to be probed, and
  # withdrawn records linger in the daemon's cache for about a second.
  eventually() {
    for _ in $(seq 30); do
      "$@" && return 0
      sleep 0.2
    done
    return 1
  }
  gone() { ! resolves "$1"; }
  ports_are() { [ "$(service_ports "$1")" = "$2" ]; }

  sync_names shop.local:8080 api.local:8081
  [ "$registry" = $'api.local api._http._tcp.local 8081\nshop.local shop._http._tcp.local 8080\n' ] ||
    fail "unexpected registry after announcing: $registry"
  eventually resolves shop.local || fail "shop.local does not resolve to $ADDR"
  eventually resolves api.local || fail "api.local does not resolve to $ADDR"
  eventually ports_are shop "shop.local $ADDR 8080" ||
    fail "shop service is not shop.local:8080: '$(service_ports shop)'"
  echo "ok: shop.local and api.local announced"

  # Withdraw one name and move the other to a new port.
  sync_names api.local:9090
  [ "$registry" = $'api.local api._http._tcp.local 9090\n' ] ||
    fail "unexpected registry after the change: $registry"
  eventually gone shop.local || fail "shop.local still resolves after its withdrawal"
  eventually ports_are api "api.local $ADDR 9090" ||
    fail "api service is not api.local:9090: '$(service_ports api)'"
  resolves api.local || fail "api.local stopped resolving when only its port changed"
  eventually ports_are shop "" || fail "shop service still listed: '$(service_ports shop)'"
  echo "ok: shop.local withdrawn, api.local moved to port 9090"

  sync_names
  [ -z "$registry" ] || fail "registry not empty after withdrawing everything: $registry"
  eventually gone api.local || fail "api.local still resolves after its withdrawal"
  echo "ok: everything withdrawn"

  exec {probe_in}>&-
  wait "$probe_pid" || fail "the probe exited with status $?"
  probe_pid=""
}

if [ "${1-}" = "--inside" ]; then
  inside "$2"
  exit 0
fi

probe=${1:?usage: avahi_netns_test.sh PROBE}
[ -x "$probe" ] || fail "probe $probe is not executable"

ns=(unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: cannot create network, mount and process namespaces here (needs root)"
  exit $SKIP
fi
for tool in ip dbus-daemon dbus-send avahi-daemon avahi-resolve avahi-browse; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

"${ns[@]}" "$(readlink -f "$0")" --inside "$(readlink -f "$probe")"
