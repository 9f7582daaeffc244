# An unlocked gnome-keyring Secret Service on this run's private session bus.
# HOME is fresh for every run, so the login keyring is created here with a test
# password and never needs a prompt. --foreground keeps the daemon our child, so
# teardown stops exactly this process.
# Tests that lock the keyring unlock it again with QUORVEL_TEST_KEYRING_PASSWORD.
export QUORVEL_TEST_KEYRING_PASSWORD=quorvel-test-keyring
keyring_out="$QUORVEL_TEST_ROOT/keyring.env"
printf '%s' "$QUORVEL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$keyring_out" 2>"$QUORVEL_TEST_ROOT/keyring.log" &
keyring_pid=$!
on_exit "kill $keyring_pid"
wait_for 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets \
  || { echo "test-env: no Secret Service on the session bus" >&2; cat "$QUORVEL_TEST_ROOT/keyring.log" >&2; exit 1; }
# With XDG_RUNTIME_DIR set the control socket sits in $XDG_RUNTIME_DIR/keyring and
# nothing is printed; without it the daemon says where it is.
if grep -q '^GNOME_KEYRING_CONTROL=' "$keyring_out"; then export "$(grep '^GNOME_KEYRING_CONTROL=' "$keyring_out")"; fi
export QUORVEL_TEST_KEYRING=1
