# PulseAudio with a null sink "qsink" (48 kHz) as the default sink, private to this run,
# and one low-latency recorder on its monitor for the whole run (pulseaudio-start says
# why). Tests that restart the server start it again with $QUORVEL_TEST_PULSE_START.
export QUORVEL_TEST_PULSE_START="$here/test-env.d/pulseaudio-start"
on_exit "pulseaudio --kill"
on_exit 'kill "$(cat "$QUORVEL_TEST_ROOT/parec.pid")"'
"$QUORVEL_TEST_PULSE_START" || exit 1
