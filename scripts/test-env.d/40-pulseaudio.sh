# PulseAudio with a null sink "qsink" (48 kHz) as the default sink, private to this run.
# One low-latency recorder stays attached to the sink's monitor for the whole run:
# without it, the first audio of a new recorder arrives 1.5 to 2 s late.
pulseaudio -D --exit-idle-time=-1 -n --daemonize=yes \
  --load="module-null-sink sink_name=qsink rate=48000" --load=module-native-protocol-unix \
  >"$QUORVEL_TEST_ROOT/pulseaudio.log" 2>&1 || { echo "test-env: pulseaudio did not start" >&2; cat "$QUORVEL_TEST_ROOT/pulseaudio.log" >&2; exit 1; }
on_exit "pulseaudio --kill"
wait_for 10 pactl info || { echo "test-env: pulseaudio does not answer" >&2; exit 1; }
pactl set-default-sink qsink
parec --latency-msec=10 -d qsink.monitor >/dev/null 2>&1 &
parec_pid=$!
on_exit "kill $parec_pid"
