# Xvfb with XTEST and RandR, for the tests wide enough for two 1920x1080 monitors side
# by side (the screen cannot grow later); QUORVEL_XVFB_SCREEN gives another size (the
# private session of run-companion is one 1920x1080 screen). -displayfd picks a free
# display number.
xvfb_fd_file="$QUORVEL_TEST_ROOT/xvfb.display"
Xvfb -displayfd 3 -screen 0 "${QUORVEL_XVFB_SCREEN:-3840x1080}x24" +extension XTEST +extension RANDR -nolisten tcp -noreset \
  3>"$xvfb_fd_file" >"$QUORVEL_TEST_ROOT/xvfb.log" 2>&1 &
xvfb_pid=$!
on_exit "kill $xvfb_pid"
wait_for 10 test -s "$xvfb_fd_file" || { echo "test-env: Xvfb did not start" >&2; cat "$QUORVEL_TEST_ROOT/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$xvfb_fd_file")"
