#!/usr/bin/env bash
# portal-mock.sh ENV_FILE CALL_LOG
#
# A private session bus with a stand-in RemoteDesktop/ScreenCast portal
# (python3-dbusmock, remote_desktop_portal.py) that writes every call it gets to
# CALL_LOG. Writes DBUS_SESSION_BUS_ADDRESS=... and "READY" to ENV_FILE, or
# "UNAVAILABLE <reason>"; then waits until its standard input closes, and stops both.
set -u
env_file=$1 call_log=$2
here=$(cd "$(dirname "$0")" && pwd)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; wait "${pids[$i]}" 2>/dev/null; done
}
trap cleanup EXIT
unavailable() { echo "UNAVAILABLE $*" >>"$env_file"; exit 0; }

# The distribution's python3, which has python3-dbusmock (a pyenv one may not).
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
"$py" -c 'import dbusmock, gi' 2>/dev/null || unavailable "python3-dbusmock"
command -v dbus-daemon >/dev/null || unavailable "dbus-daemon"

bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || unavailable "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
pids+=("$(echo "$bus_info" | sed -n 2p)")
"$py" -m dbusmock --template "$here/remote_desktop_portal.py" -l "$call_log" >/dev/null 2>"$call_log.err" &
pids+=($!)
deadline=$(( $(date +%s) + 10 ))
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.portal.Desktop >/dev/null 2>&1; do
  [ "$(date +%s)" -lt "$deadline" ] || unavailable "the mock portal did not start: $(head -c 300 "$call_log.err")"
  sleep 0.05
done
{ echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; echo READY; } >>"$env_file"
cat >/dev/null
