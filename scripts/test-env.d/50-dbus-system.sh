# A private system bus for this run, never the machine's own /run/dbus: its socket lives
# under $QUORVEL_TEST_ROOT, its policy allows every name and call, and it activates no
# services (no service directories), so only what this environment starts is on it.
system_bus_dir="$QUORVEL_TEST_ROOT/system-bus"
mkdir -p "$system_bus_dir"
cat >"$system_bus_dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$system_bus_dir/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
system_bus_info=$(dbus-daemon --config-file="$system_bus_dir/system.conf" --fork --nopidfile \
  --print-address=1 --print-pid=1) || { echo "test-env: the private system bus did not start" >&2; exit 1; }
system_bus_pid=$(echo "$system_bus_info" | sed -n 2p)
on_exit "kill $system_bus_pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$system_bus_dir/socket"
# Tests that need a bus of their own start dbus-daemon with this file and --address.
export QUORVEL_SYSTEM_BUS_CONFIG="$system_bus_dir/system.conf"
wait_for 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetId || { echo "test-env: the private system bus does not answer" >&2; exit 1; }
