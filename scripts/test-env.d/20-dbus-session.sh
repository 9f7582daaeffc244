# A private session bus for this run.
dbus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$dbus_info" | sed -n 1p)
dbus_pid=$(echo "$dbus_info" | sed -n 2p)
on_exit "kill $dbus_pid"
