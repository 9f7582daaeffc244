#!/usr/bin/env bash
# gnome-session.sh ENV_FILE CALL_LOG [SETTINGS]
#
# A private GNOME headless session for one test program: its own runtime folder,
# session bus and a stand-in system bus (gnome-shell will not start without one),
# PipeWire and WirePlumber, gnome-shell --headless with one 1920x1080 virtual monitor
# (software rendering), and mutter_portal_bridge.py serving the RemoteDesktop and
# ScreenCast portal interfaces over Mutter's own, approving every request and logging
# every call to CALL_LOG. Writes the session's variables and "READY" to ENV_FILE, or
# "UNAVAILABLE <reason>"; then waits until its standard input closes and stops
# everything it started. SETTINGS, when given, is a GSettings key file (the desktop's
# settings before the shell starts: input sources, mouse); the shell and the test
# program then share it through GSettings' keyfile back end, else each has the
# defaults in memory.
set -u
env_file=$1 call_log=$2 settings=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
R=$(mktemp -d "${QUORVEL_TEST_ROOT:-/tmp}/gnome.XXXXXX")
chmod 700 "$R"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  # Two seconds to end, then killed: a busy compositor may not answer SIGTERM.
  local deadline=$(( $(date +%s) + 2 ))
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    while kill -0 "${pids[$i]}" 2>/dev/null && [ "$(date +%s)" -le "$deadline" ]; do sleep 0.05; done
    kill -9 "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null
  [ -n "${system_pid:-}" ] && kill "$system_pid" 2>/dev/null
  # Helpers the buses started on demand (GNOME starts a dozen) carry this session's
  # runtime folder in their environment: each is ended by its id.
  local p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" = $$ ] && continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "XDG_RUNTIME_DIR=$R" && kill "$pid" 2>/dev/null
  done
  sleep 0.1
  fusermount3 -u "$R/doc" 2>/dev/null
  rm -rf "$R"
}
trap cleanup EXIT
unavailable() {
  echo "UNAVAILABLE $*" >>"$env_file"
  [ -f "$R/shell.log" ] && tail -5 "$R/shell.log" >&2
  exit 0
}
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
for tool in gnome-shell pipewire wireplumber dbus-daemon busctl /usr/bin/python3; do
  command -v "$tool" >/dev/null || unavailable "no $tool"
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || unavailable "python3-dbus or python3-gi"

export XDG_RUNTIME_DIR=$R HOME=$R/home XDG_CONFIG_HOME=$R/home/.config XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland GSETTINGS_BACKEND=memory
mkdir -p "$HOME/.config"
if [ -n "$settings" ]; then
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  cp "$settings" "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" || unavailable "no settings file $settings"
  export GSETTINGS_BACKEND=keyfile
fi
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK

bus_info=$(dbus-daemon --session --fork --address="unix:path=$R/bus" --print-address=1 --print-pid=1) ||
  unavailable "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus_pid=$(echo "$bus_info" | sed -n 2p)
system_info=$(dbus-daemon --session --fork --address="unix:path=$R/system_bus" --print-address=1 --print-pid=1) ||
  unavailable "no stand-in system bus"
export DBUS_SYSTEM_BUS_ADDRESS=$(echo "$system_info" | sed -n 1p)
system_pid=$(echo "$system_info" | sed -n 2p)

# The bridge owns the portal's name before the shell could have a real portal started.
/usr/bin/python3 "$here/mutter_portal_bridge.py" "$call_log" Meta-0 >"$call_log.err" 2>&1 &
pids+=($!)
wait_until 10 busctl --user status org.freedesktop.portal.Desktop ||
  unavailable "the portal bridge did not start: $(head -c 300 "$call_log.err")"
pipewire >"$R/pipewire.log" 2>&1 &
pids+=($!)
wait_until 10 test -S "$R/pipewire-0" || unavailable "pipewire did not start"
wireplumber >"$R/wireplumber.log" 2>&1 &
pids+=($!)
gnome-shell --headless --wayland --no-x11 --virtual-monitor 1920x1080 >"$R/shell.log" 2>&1 &
pids+=($!)
wait_until 20 busctl --user status org.gnome.Mutter.RemoteDesktop || unavailable "gnome-shell did not start"
wait_until 10 test -S "$R/wayland-0" || unavailable "gnome-shell has no Wayland socket"
# A fresh shell opens its overview once its start-up animation runs, where windows are
# thumbnails: the first click would only leave it (and keys would go to its search).
# Close it each time it shows, until it has stayed closed for half a second.
overview() { busctl --user get-property org.gnome.Shell /org/gnome/Shell org.gnome.Shell OverviewActive; }
seen=0 quiet=0 deadline=$(( $(date +%s) + 15 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  if overview 2>/dev/null | grep -q true; then
    seen=1 quiet=0
    busctl --user set-property org.gnome.Shell /org/gnome/Shell org.gnome.Shell OverviewActive b false 2>/dev/null
  elif [ "$seen" = 1 ]; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 5 ] && break
  fi
  sleep 0.1
done
overview 2>/dev/null | grep -q false || unavailable "the GNOME overview does not close"
{
  echo "XDG_RUNTIME_DIR=$R"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=wayland-0"
  echo "XDG_CURRENT_DESKTOP=GNOME"
  echo "XDG_SESSION_TYPE=wayland"
  # The test program reads the settings the shell has (the keyfile, or each its own
  # defaults in memory): never a dconf of its own, whose bus connection would end the
  # program when this session's bus goes.
  echo "GSETTINGS_BACKEND=$GSETTINGS_BACKEND"
  [ -n "$settings" ] && echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
  echo "READY"
} >>"$env_file"
cat >/dev/null
