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
. "$here/session-prelude.sh"
session_begin gnome shell.log
for tool in gnome-shell pipewire wireplumber dbus-daemon busctl /usr/bin/python3; do
  command -v "$tool" >/dev/null || unavailable "no $tool"
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || unavailable "python3-dbus or python3-gi"

session_home GNOME
export GSETTINGS_BACKEND=memory
if [ -n "$settings" ]; then
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  cp "$settings" "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" || unavailable "no settings file $settings"
  export GSETTINGS_BACKEND=keyfile
fi

start_bus DBUS_SESSION_BUS_ADDRESS "$R/bus" "session bus"
start_bus DBUS_SYSTEM_BUS_ADDRESS "$R/system_bus" "stand-in system bus"

# The bridge owns the portal's name before the shell could have a real portal started.
/usr/bin/python3 "$here/mutter_portal_bridge.py" "$call_log" Meta-0 >"$call_log.err" 2>&1 &
pids+=($!)
wait_until 10 busctl --user status org.freedesktop.portal.Desktop ||
  unavailable "the portal bridge did not start: $(head -c 300 "$call_log.err")"
start_pipewire
gnome-shell --headless --wayland --no-x11 --virtual-monitor 1920x1080 >"$R/shell.log" 2>&1 &
pids+=($!)
wait_until 30 busctl --user status org.gnome.Mutter.RemoteDesktop || unavailable "gnome-shell did not start"
wait_until 10 test -S "$R/wayland-0" || unavailable "gnome-shell has no Wayland socket"
export WAYLAND_DISPLAY=wayland-0
# A fresh shell opens its overview once its start-up animation runs, where windows are
# thumbnails: the first click would only leave it (and keys would go to its search).
# The shell defers that animation until its main loop is idle, which on a loaded
# machine can be many seconds after it is on the bus. So: wait for the overview to
# open, close it each time it shows, until it has stayed closed for half a second.
# A busy shell can leave a call unanswered for many seconds, and busctl's get-property
# then waits 25 s whatever its --timeout says: each call is bounded to 5 s here.
# overview get | overview set b false
overview() {
  timeout 5 busctl --user "$1-property" org.gnome.Shell /org/gnome/Shell org.gnome.Shell OverviewActive "${@:2}" 2>/dev/null
}
seen=0 quiet=0 deadline=$(( $(date +%s) + 60 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  state=$(overview get)
  if [ "$state" = "b true" ]; then
    seen=1 quiet=0
    overview set b false
  elif [ "$seen" = 1 ] && [ "$state" = "b false" ]; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 5 ] && break
  fi
  sleep 0.1
done
[ "$seen" = 1 ] || unavailable "the GNOME overview did not open within 60 s (its start-up animation did not run)"
[ "$(overview get)" = "b false" ] || unavailable "the GNOME overview does not close"
# The test program reads the settings the shell has (the keyfile, or each its own
# defaults in memory): never a dconf of its own, whose bus connection would end the
# program when this session's bus goes.
session_ready "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS" "GSETTINGS_BACKEND=$GSETTINGS_BACKEND" \
  ${settings:+"XDG_CONFIG_HOME=$XDG_CONFIG_HOME"}
