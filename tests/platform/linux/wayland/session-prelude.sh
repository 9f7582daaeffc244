# shellcheck shell=bash
# session-prelude.sh: sourced by the session launchers here (sway-, gnome- and
# kde-session.sh), never run. Each launcher gives one test program a private session
# below one fresh folder $R, so several sessions run side by side:
#
#   session_begin PREFIX LOG   makes $R (PREFIX.XXXXXX below $QUORVEL_TEST_ROOT or /tmp)
#                              and stops everything the session started when the
#                              launcher exits; `unavailable` then shows LOG's tail
#   session_home DESKTOP       runtime folder, home and configuration below $R
#   start_bus VAR SOCKET WHAT  a private bus at SOCKET, its address exported as VAR
#   start_pipewire             PipeWire and WirePlumber on $R/pipewire-0
#   start_portal               xdg-desktop-portal, once the desktop's back end is up
#   session_ready [LINE...]    writes the session's variables, LINEs and "READY" to
#                              $env_file, then waits until standard input closes
#
# The launcher starts each daemon in the background and appends its id to `pids`;
# they are stopped in reverse order, then the buses in `bus_pids`.

# wait_until SECONDS CMD...: whether CMD succeeds within SECONDS.
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

session_cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  # Two seconds to end, then killed: a busy compositor may not answer SIGTERM.
  local deadline=$(( $(date +%s) + 2 ))
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    while kill -0 "${pids[$i]}" 2>/dev/null && [ "$(date +%s)" -le "$deadline" ]; do sleep 0.05; done
    kill -9 "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  for i in "${bus_pids[@]}"; do kill "$i" 2>/dev/null; done
  # Helpers the buses started on demand (document portal, permission store, the
  # desktop's own daemons: GNOME starts a dozen) carry this session's runtime folder in
  # their environment: each is ended by its id.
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

# unavailable REASON...: says why the session cannot run, and ends the launcher.
unavailable() {
  echo "UNAVAILABLE $*" >>"$env_file"
  [ -f "$session_log" ] && tail -5 "$session_log" >&2
  exit 0
}

session_begin() {
  R=$(mktemp -d "${QUORVEL_TEST_ROOT:-/tmp}/$1.XXXXXX")
  chmod 700 "$R"
  session_log=$R/$2
  pids=() bus_pids=()
  trap session_cleanup EXIT
}

session_home() {
  export XDG_RUNTIME_DIR=$R HOME=$R/home XDG_CONFIG_HOME=$R/home/.config XDG_CURRENT_DESKTOP=$1
  export XDG_SESSION_TYPE=wayland
  mkdir -p "$XDG_CONFIG_HOME"
  unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
}

start_bus() {
  local info
  info=$(dbus-daemon --session --fork --address="unix:path=$2" --print-address=1 --print-pid=1) ||
    unavailable "no $3"
  export "$1=$(echo "$info" | sed -n 1p)"
  bus_pids+=("$(echo "$info" | sed -n 2p)")
}

start_pipewire() {
  pipewire >"$R/pipewire.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -S "$R/pipewire-0" || unavailable "pipewire did not start"
  wireplumber >"$R/wireplumber.log" 2>&1 &
  pids+=($!)
}

start_portal() {
  /usr/libexec/xdg-desktop-portal >"$R/portal.log" 2>&1 &
  pids+=($!)
  wait_until 20 busctl --user status org.freedesktop.portal.Desktop || unavailable "xdg-desktop-portal did not start"
  # WirePlumber must have the compositor's stream linked before frames flow; wait
  # until it is up on the PipeWire socket.
  wait_until 10 pw-cli info 0 || true
}

session_ready() {
  {
    echo "XDG_RUNTIME_DIR=$R"
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
    echo "XDG_CURRENT_DESKTOP=$XDG_CURRENT_DESKTOP"
    echo "XDG_SESSION_TYPE=wayland"
    local line
    for line in "$@"; do echo "$line"; done
    echo "READY"
  } >>"$env_file"
  # Until the test program closes our standard input (or ends).
  cat >/dev/null
}
