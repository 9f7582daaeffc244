#!/usr/bin/env bash
# kde-session.sh ENV_FILE [LAYOUTS]
#
# A private headless KDE Plasma session for one test program: its own runtime folder,
# home and session bus; KWin on its virtual back end (one 1920x1080 output, software
# OpenGL), PipeWire, WirePlumber, xdg-desktop-portal-kde and xdg-desktop-portal.
# LAYOUTS (say "us,de") gives KWin that keyboard layout list from the start, so its
# org.kde.keyboard service switches between them. Writes the session's variables and
# "READY" to ENV_FILE, or "UNAVAILABLE <reason>" when a piece is missing or does not
# start; then waits until its standard input closes and stops everything it started.
#
# KWin runs from a copy of its binary: the installed one carries a file capability
# (cap_sys_resource) that a container's bounding set may lack, and exec then fails
# with "Operation not permitted". The copy must keep the name kwin_wayland, under
# which KWin finds its own Qt platform plugin. Its screenshot interface (ScreenShot2)
# answers every caller, so that a test can compare the true screen with a capture.
set -u
env_file=$1 layouts=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session-prelude.sh"
session_begin kde kwin.log
kde_portal=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
[ -x "$kde_portal" ] || kde_portal=$(ls /usr/lib/*/libexec/xdg-desktop-portal-kde 2>/dev/null | head -n1)
for tool in /usr/bin/kwin_wayland pipewire wireplumber dbus-daemon busctl /usr/libexec/xdg-desktop-portal \
  "$kde_portal"; do
  command -v "$tool" >/dev/null || unavailable "no $tool"
done

session_home KDE
export XDG_DATA_HOME=$R/home/.local/share XDG_CACHE_HOME=$R/home/.cache KDE_FULL_SESSION=true
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$R/bin"
unset QT_QPA_PLATFORM
if [ -n "$layouts" ]; then
  printf '[Layout]\nLayoutList=%s\nUse=true\n' "$layouts" >"$XDG_CONFIG_HOME/kxkbrc"
fi

start_bus DBUS_SESSION_BUS_ADDRESS "$R/bus" "session bus"

cp /usr/bin/kwin_wayland "$R/bin/kwin_wayland" || unavailable "kwin_wayland cannot be copied"
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 "$R/bin/kwin_wayland" --virtual --width 1920 --height 1080 --no-lockscreen --socket wayland-kde \
  >"$R/kwin.log" 2>&1 &
pids+=($!)
kwin_up() { [ -S "$R/wayland-kde" ] && busctl --user status org.kde.KWin; }
wait_until 30 kwin_up || unavailable "KWin did not start"
if [ -n "$layouts" ]; then
  wait_until 20 busctl --user status org.kde.keyboard || unavailable "KWin's keyboard layout service did not come"
fi
export WAYLAND_DISPLAY=wayland-kde
start_pipewire
QT_QPA_PLATFORM=wayland "$kde_portal" >"$R/portal-kde.log" 2>&1 &
pids+=($!)
wait_until 20 busctl --user status org.freedesktop.impl.portal.desktop.kde ||
  unavailable "xdg-desktop-portal-kde did not start"
start_portal
session_ready
