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

R=$(mktemp -d "${QUORVEL_TEST_ROOT:-/tmp}/wayland.XXXXXX")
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
  # Helpers the bus started (document portal, permission store) die with it.
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null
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
unavailable() {
  echo "UNAVAILABLE $*" >>"$env_file"
  [ -f "$R/sway.log" ] && tail -5 "$R/sway.log" >&2
  cleanup
  exit 0
}
trap cleanup EXIT

# wait_until SECONDS CMD...
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

for tool in sway swaymsg dbus-daemon unshare; do
  command -v "$tool" >/dev/null || unavailable "no $tool command"
done
# sway refuses to run as root; without user namespaces it cannot run here at all.
if [ "$(id -u)" = 0 ] && ! unshare -U --map-user=1000 --map-group=1000 true 2>/dev/null; then
  echo "UNSUPPORTED this machine has no user namespaces, which sway needs when run as root" >>"$env_file"
  exit 0
fi

export XDG_RUNTIME_DIR=$R HOME=$R/home XDG_CONFIG_HOME=$R/home/.config XDG_CURRENT_DESKTOP=sway
export XDG_SESSION_TYPE=wayland
mkdir -p "$HOME/.config"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK

bus_info=$(dbus-daemon --session --fork --address="unix:path=$R/bus" --print-address=1 --print-pid=1) ||
  unavailable "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
bus_pid=$(echo "$bus_info" | sed -n 2p)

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
wait_until 10 find_sock || unavailable "sway did not start"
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
  pipewire >"$R/pipewire.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -S "$R/pipewire-0" || unavailable "pipewire did not start"
  wireplumber >"$R/wireplumber.log" 2>&1 &
  pids+=($!)
  printf '[screencast]\nchooser_type=none\noutput_name=%s\nmax_fps=60\n' "$shared_output" >"$R/xdpw.conf"
  LD_PRELOAD=$R/xdpw_shm.so /usr/libexec/xdg-desktop-portal-wlr -c "$R/xdpw.conf" >"$R/xdpw.log" 2>&1 &
  pids+=($!)
  wait_until 10 busctl --user status org.freedesktop.impl.portal.desktop.wlr ||
    unavailable "xdg-desktop-portal-wlr did not start"
  /usr/libexec/xdg-desktop-portal >"$R/portal.log" 2>&1 &
  pids+=($!)
  wait_until 10 busctl --user status org.freedesktop.portal.Desktop || unavailable "xdg-desktop-portal did not start"
  # WirePlumber must have the compositor's stream linked before frames flow; wait
  # until it is up on the PipeWire socket.
  wait_until 10 pw-cli info 0 || true
fi

{
  echo "XDG_RUNTIME_DIR=$R"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
  echo "SWAYSOCK=$SWAYSOCK"
  echo "XDG_CURRENT_DESKTOP=sway"
  echo "XDG_SESSION_TYPE=wayland"
  echo "READY"
} >>"$env_file"

# Until the test program closes our standard input (or ends).
cat >/dev/null
