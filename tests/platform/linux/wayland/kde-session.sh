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
R=$(mktemp -d "${QUORVEL_TEST_ROOT:-/tmp}/kde.XXXXXX")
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
  # Helpers the bus started on demand (document portal, permission store, KDE's
  # own daemons) carry this session's runtime folder in their environment: each is
  # ended by its id.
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
  [ -f "$R/kwin.log" ] && tail -5 "$R/kwin.log" >&2
  exit 0
}
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
kde_portal=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
[ -x "$kde_portal" ] || kde_portal=$(ls /usr/lib/*/libexec/xdg-desktop-portal-kde 2>/dev/null | head -n1)
for tool in /usr/bin/kwin_wayland pipewire wireplumber dbus-daemon busctl /usr/libexec/xdg-desktop-portal \
  "$kde_portal"; do
  command -v "$tool" >/dev/null || unavailable "no $tool"
done

export XDG_RUNTIME_DIR=$R HOME=$R/home XDG_CONFIG_HOME=$R/home/.config XDG_DATA_HOME=$R/home/.local/share
export XDG_CACHE_HOME=$R/home/.cache XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KDE_FULL_SESSION=true
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$R/bin"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK QT_QPA_PLATFORM
if [ -n "$layouts" ]; then
  printf '[Layout]\nLayoutList=%s\nUse=true\n' "$layouts" >"$XDG_CONFIG_HOME/kxkbrc"
fi

bus_info=$(dbus-daemon --session --fork --address="unix:path=$R/bus" --print-address=1 --print-pid=1) ||
  unavailable "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus_pid=$(echo "$bus_info" | sed -n 2p)

cp /usr/bin/kwin_wayland "$R/bin/kwin_wayland" || unavailable "kwin_wayland cannot be copied"
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 "$R/bin/kwin_wayland" --virtual --width 1920 --height 1080 --no-lockscreen --socket wayland-kde \
  >"$R/kwin.log" 2>&1 &
pids+=($!)
kwin_up() { [ -S "$R/wayland-kde" ] && busctl --user status org.kde.KWin; }
wait_until 20 kwin_up || unavailable "KWin did not start"
if [ -n "$layouts" ]; then
  wait_until 10 busctl --user status org.kde.keyboard || unavailable "KWin's keyboard layout service did not come"
fi
export WAYLAND_DISPLAY=wayland-kde
pipewire >"$R/pipewire.log" 2>&1 &
pids+=($!)
wait_until 10 test -S "$R/pipewire-0" || unavailable "pipewire did not start"
wireplumber >"$R/wireplumber.log" 2>&1 &
pids+=($!)
QT_QPA_PLATFORM=wayland "$kde_portal" >"$R/portal-kde.log" 2>&1 &
pids+=($!)
wait_until 10 busctl --user status org.freedesktop.impl.portal.desktop.kde ||
  unavailable "xdg-desktop-portal-kde did not start"
/usr/libexec/xdg-desktop-portal >"$R/portal.log" 2>&1 &
pids+=($!)
wait_until 10 busctl --user status org.freedesktop.portal.Desktop || unavailable "xdg-desktop-portal did not start"
wait_until 10 pw-cli info 0 || true
{
  echo "XDG_RUNTIME_DIR=$R"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=wayland-kde"
  echo "XDG_CURRENT_DESKTOP=KDE"
  echo "XDG_SESSION_TYPE=wayland"
  echo "READY"
} >>"$env_file"
cat >/dev/null
