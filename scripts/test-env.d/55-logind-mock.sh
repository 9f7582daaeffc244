# A logind stand-in (python3-dbusmock's logind template) on the private system bus, with
# one active session of this user whose Lock and SetLockedHint exist. Every call to it is
# written to $QUORVEL_DBUSMOCK_LOG ("<time> <Method> <args>" per line), so a test can
# check what reached logind.
export QUORVEL_DBUSMOCK_LOG="$QUORVEL_TEST_ROOT/logind-calls.log"
export QUORVEL_LOGIND_SESSION="qtest"
: >"$QUORVEL_DBUSMOCK_LOG"
/usr/bin/python3 -m dbusmock --system --template logind --logfile "$QUORVEL_DBUSMOCK_LOG" \
  >"$QUORVEL_TEST_ROOT/logind-mock.out" 2>&1 &
logind_mock_pid=$!
on_exit "kill $logind_mock_pid"
wait_for 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:org.freedesktop.login1 \
  || { echo "test-env: the logind stand-in did not start" >&2; cat "$QUORVEL_TEST_ROOT/logind-mock.out" >&2; exit 1; }
dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
  org.freedesktop.DBus.Mock.AddSession string:"$QUORVEL_LOGIND_SESSION" string:seat0 \
  uint32:"$(id -u)" string:"$(id -un)" boolean:true >/dev/null \
  || { echo "test-env: the logind stand-in refused AddSession" >&2; exit 1; }
