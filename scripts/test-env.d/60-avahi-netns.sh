# avahi-daemon inside a private network namespace, so it never announces anything on a
# real interface. The namespace holds:
#   $QUORVEL_NETNS_VETH  ($QUORVEL_NETNS_VETH_ADDR/25, broadcast
#                        $QUORVEL_NETNS_VETH_BROADCAST)  one end of a veth pair, the only
#                        interface Avahi may use (allow-interfaces)
#   $QUORVEL_NETNS_PEER  ($QUORVEL_NETNS_PEER_ADDR)  the other end
#   $QUORVEL_NETNS_BRIDGE ($QUORVEL_NETNS_BRIDGE_ADDR) a bridge, and $QUORVEL_NETNS_TAP a
#                        tap device: Ethernet-type links that no hardware backs
# The namespace name carries a suffix unique to this run (several environments run at
# once on one machine); the addresses are in 10.0.0.0/8 and reach nothing outside.
# avahi-daemon runs in a private mount namespace with its own tmpfs /run, so its pid
# file and socket (/run/avahi-daemon) never meet another run's. It talks to this run's
# private system bus. Commands for inside the namespace: $QUORVEL_NETNS_EXEC CMD... runs
# CMD there as root, with DBUS_SYSTEM_BUS_ADDRESS set to this run's system bus (sudo
# would drop it, and avahi-browse then finds no daemon).
netns=""
for _ in 1 2 3 4 5; do
  suffix=$(printf '%04x%02x' $((RANDOM)) $((RANDOM % 256)))
  if as_root ip netns add "qv-$suffix" 2>/dev/null; then netns="qv-$suffix"; break; fi
done
[ -n "$netns" ] || { echo "test-env: cannot create a network namespace (root or password-less sudo needed)" >&2; exit 1; }
on_exit "as_root ip netns delete $netns"
netns_exec="${as_root_prefix:+$as_root_prefix }ip netns exec $netns"

net_a=$((RANDOM % 200 + 20)) net_b=$((RANDOM % 250 + 1))
export QUORVEL_NETNS="$netns" QUORVEL_NETNS_EXEC="$netns_exec env DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
export QUORVEL_NETNS_VETH="qva$suffix" QUORVEL_NETNS_PEER="qvb$suffix"
export QUORVEL_NETNS_BRIDGE="qvbr$suffix" QUORVEL_NETNS_TAP="qvt$suffix"
export QUORVEL_NETNS_VETH_ADDR="10.$net_a.$net_b.1" QUORVEL_NETNS_PEER_ADDR="10.$net_a.$net_b.2"
export QUORVEL_NETNS_VETH_BROADCAST="10.$net_a.$net_b.127"
export QUORVEL_NETNS_BRIDGE_ADDR="10.$net_a.$net_b.129"
{
  $netns_exec ip link set lo up &&
  $netns_exec ip link add "$QUORVEL_NETNS_VETH" type veth peer name "$QUORVEL_NETNS_PEER" &&
  $netns_exec ip addr add "$QUORVEL_NETNS_VETH_ADDR/25" broadcast + dev "$QUORVEL_NETNS_VETH" &&
  $netns_exec ip addr add "$QUORVEL_NETNS_PEER_ADDR/25" broadcast + dev "$QUORVEL_NETNS_PEER" &&
  $netns_exec ip link set "$QUORVEL_NETNS_VETH" up &&
  $netns_exec ip link set "$QUORVEL_NETNS_PEER" up &&
  $netns_exec ip link add "$QUORVEL_NETNS_BRIDGE" type bridge &&
  $netns_exec ip addr add "$QUORVEL_NETNS_BRIDGE_ADDR/25" broadcast + dev "$QUORVEL_NETNS_BRIDGE" &&
  $netns_exec ip link set "$QUORVEL_NETNS_BRIDGE" up &&
  $netns_exec ip tuntap add dev "$QUORVEL_NETNS_TAP" mode tap &&
  $netns_exec ip link set "$QUORVEL_NETNS_TAP" up
} || { echo "test-env: cannot set up the links of $netns" >&2; exit 1; }

avahi_dir="$QUORVEL_TEST_ROOT/avahi"
mkdir -p "$avahi_dir"
cat >"$avahi_dir/avahi-daemon.conf" <<CONF
[server]
host-name=quorvel-$suffix
use-ipv4=yes
use-ipv6=no
allow-interfaces=$QUORVEL_NETNS_VETH
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
[rlimits]
CONF
# sudo drops the environment: the bus address is handed over explicitly.
$netns_exec env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
  unshare --mount --propagation private sh -c \
  'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
  sh "$avahi_dir/avahi-daemon.conf" >"$avahi_dir/avahi.log" 2>&1 &
avahi_pid=$!
on_exit "as_root kill $avahi_pid"
avahi_running() {
  dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
    2>/dev/null | grep -q 'int32 2'
}
wait_for 10 avahi_running || { echo "test-env: avahi-daemon did not start in $netns" >&2; cat "$avahi_dir/avahi.log" >&2; exit 1; }
export QUORVEL_AVAHI=1
