# A system tray host (trayer) on the Xvfb display, so QSystemTrayIcon finds a tray.
# Ready once its panel window exists (it owns the tray selection from then on).
trayer --edge top --align right --widthtype pixel --width 200 --height 24 \
  >"$QUORVEL_TEST_ROOT/trayer.log" 2>&1 &
trayer_pid=$!
on_exit "kill $trayer_pid"
trayer_ready() { xwininfo -root -tree | grep -q '"panel": ("panel" "trayer")'; }
wait_for 10 trayer_ready || { echo "test-env: trayer did not start" >&2; cat "$QUORVEL_TEST_ROOT/trayer.log" >&2; exit 1; }
export QUORVEL_TRAY=1
