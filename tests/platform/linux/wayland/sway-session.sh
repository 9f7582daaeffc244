#!/usr/bin/env bash
# sway-session.sh ENV_FILE [--portal] [--share-second]
#
# A private headless Wayland session for one test program: its own runtime folder,
# session bus, sway (wlroots headless back end, pixman renderer, one 1920x1080 output
# HEADLESS-1) run as uid 1000 in a user namespace since sway refuses root, and with
# --portal PipeWire, WirePlumber, xdg-desktop-portal-wlr (sharing HEADLESS-1 without a
# dialog) and xdg-desktop-portal. --share-second adds a second output HEADLESS-2
# (1280x720, right of the first) and has the portal share it instead, as when the
# user picks another monitor in the desktop's dialog. Writes the session's variables to ENV_FILE as
# NAME=VALUE lines followed by a line "READY", or a line "UNAVAILABLE <reason>" when a
# piece is missing or does not start, or "UNSUPPORTED <reason>" when this machine cannot
# run it at all (no user namespaces); then waits until its standard input closes and
# stops everything it started. Everything lives below one fresh folder, so several
# sessions run side by side.
set -u
env_file=$1; shift
want_portal=0 share_second=0
for a in "$@"; do
  [ "$a" = --portal ] && want_portal=1
  [ "$a" = --share-second ] && share_second=1
done
here=$(cd "$(dirname "$0")" && pwd)

. "$here/session-prelude.sh"
session_begin wayland sway.log

for tool in sway swaymsg dbus-daemon unshare; do
  command -v "$tool" >/dev/null || unavailable "no $tool command"
done
# sway refuses to run as root; without user namespaces it cannot run here at all.
if [ "$(id -u)" = 0 ] && ! unshare -U --map-user=1000 --map-group=1000 true 2>/dev/null; then
  echo "UNSUPPORTED this machine has no user namespaces, which sway needs when run as root" >>"$env_file"
  exit 0
fi

session_home sway
start_bus DBUS_SESSION_BUS_ADDRESS "$R/bus" "session bus"

# No Xwayland: the tests need none, and its lazy X sockets in the shared /tmp/.X11-unix
# would take the display number (and remove the socket) of the test environment's Xvfb.
cat >"$R/sway.conf" <<CONF
xwayland disable
output HEADLESS-1 resolution 1920x1080 position 0 0 bg #203040 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
CONF
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  unshare -U --map-user=1000 --map-group=1000 sway -c "$R/sway.conf" >"$R/sway.log" 2>&1 &
pids+=($!)
find_sock() { SWAYSOCK=$(ls "$R"/sway-ipc.* 2>/dev/null | head -n1) && [ -n "$SWAYSOCK" ] &&
  swaymsg -s "$SWAYSOCK" -t get_outputs; }
wait_until 20 find_sock || unavailable "sway did not start"
SWAYSOCK=$(ls "$R"/sway-ipc.* | head -n1)
WAYLAND_DISPLAY=$(cd "$R" && ls wayland-* | grep -v lock | head -n1)
export SWAYSOCK WAYLAND_DISPLAY
shared_output=HEADLESS-1
if [ "$share_second" = 1 ]; then
  swaymsg create_output >/dev/null || unavailable "sway does not create a second output"
  swaymsg output HEADLESS-2 resolution 1280x720 position 1920 0 bg '#405060' solid_color >/dev/null ||
    unavailable "sway does not configure HEADLESS-2"
  shared_output=HEADLESS-2
fi

if [ "$want_portal" = 1 ]; then
  for tool in pipewire wireplumber gcc /usr/libexec/xdg-desktop-portal-wlr /usr/libexec/xdg-desktop-portal busctl; do
    command -v "$tool" >/dev/null || unavailable "no $tool"
  done
  gcc -shared -fPIC -o "$R/xdpw_shm.so" "$here/xdpw_shm.c" -lwayland-client -ldl 2>"$R/shim.log" ||
    unavailable "the portal shim does not build: $(head -c 300 "$R/shim.log")"
  start_pipewire
  printf '[screencast]\nchooser_type=none\noutput_name=%s\nmax_fps=60\n' "$shared_output" >"$R/xdpw.conf"
  LD_PRELOAD=$R/xdpw_shm.so /usr/libexec/xdg-desktop-portal-wlr -c "$R/xdpw.conf" >"$R/xdpw.log" 2>&1 &
  pids+=($!)
  wait_until 20 busctl --user status org.freedesktop.impl.portal.desktop.wlr ||
    unavailable "xdg-desktop-portal-wlr did not start"
  start_portal
fi

session_ready "SWAYSOCK=$SWAYSOCK"
