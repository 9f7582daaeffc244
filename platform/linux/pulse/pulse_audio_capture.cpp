#include "platform/linux/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kit/log/log.h"

namespace quorvel {

// Everything but `loop` and the counters is touched only on the mainloop's thread or
// under its lock.
struct PulseAudioCapture::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* retry = nullptr;      // the next try to open the stream
    pa_time_event* reconnect = nullptr;  // the next try to reach the server
    Handler handler;
    std::string defaultSink;  // the default sink the stream records from, once known
    bool started = false;     // start() has returned success; failures are handled here now
    bool closing = false;
    bool serverLost = false;           // the server went away and has not answered again
    bool streamFailureLogged = false;  // a failure to open the stream was logged since it last ran
    pa_usec_t reconnectDelay = 0;      // the wait before the next try to reach the server
    std::atomic<int> reopens{0};
    std::atomic<int> reconnects{0};
};

namespace {

using State = PulseAudioCapture::State;

constexpr std::uint32_t kRate = AudioCapture::sampleRate;
constexpr std::uint32_t kChannels = AudioCapture::channelCount;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
constexpr std::size_t kMaxFramesPerBuffer = kRate / 50;  // 20 ms
constexpr pa_usec_t kFirstRetry = 200'000;
constexpr pa_usec_t kNextRetry = 1'000'000;
// Reaching the server again: 250 ms after it went away, then twice as long after each
// failed try, up to 4 s, so a restarted server is heard again within about 4 s of its
// return and a missing one costs a try every 4 s.
constexpr pa_usec_t kFirstReconnect = 250'000;
constexpr pa_usec_t kMaxReconnect = 4'000'000;

std::string contextError(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

// Cuts one fragment into buffers of whole frames: 20,000 bytes are 2,500 frames of 8 bytes and
// reach the handler as 960, 960 and 580. Each buffer is a fresh copy, because the fragment belongs
// to PulseAudio until onRead() drops it. Trailing bytes short of a frame are left out.
void deliver(State& state, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes >= kFrameBytes) {
        const std::size_t frames = std::min(bytes / kFrameBytes, kMaxFramesPerBuffer);
        const std::size_t n = frames * kFrameBytes;
        std::vector<float> buffer(frames * kChannels);
        std::memcpy(buffer.data(), p, n);
        state.handler(std::move(buffer));
        p += n;
        bytes -= n;
    }
}

void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* state = static_cast<State*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (data == nullptr) is skipped: no silence is invented.
        if (data && state->handler) deliver(*state, data, bytes);
        // Needed for holes as well, or the next peek would return the same fragment; `data` is
        // invalid afterwards.
        pa_stream_drop(stream);
    }
}

void scheduleReopen(State& state, pa_usec_t delay);
void scheduleReconnect(State& state);
void onStreamState(pa_stream* stream, void* userdata);
void onContextState(pa_context* context, void* userdata);

bool contextReady(const State& state) {
    return state.context && pa_context_get_state(state.context) == PA_CONTEXT_READY;
}

// Callbacks are cleared before the disconnect so that the termination it causes does not reach
// onStreamState() and schedule a reopen. Does nothing without a stream, so openStream() and stop()
// call it unconditionally.
void releaseStream(State& state) {
    if (!state.stream) return;
    pa_stream_set_read_callback(state.stream, nullptr, nullptr);
    pa_stream_set_state_callback(state.stream, nullptr, nullptr);
    pa_stream_disconnect(state.stream);
    pa_stream_unref(state.stream);
    state.stream = nullptr;
}

// A new record stream on `device` (a source name, or "@DEFAULT_MONITOR@"). Not pinned
// to its device, so the server may move it. Gives the reason when it cannot connect.
std::optional<std::string> openStream(State& state, const char* device) {
    releaseStream(state);
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    state.stream = pa_stream_new(state.context, "Screen sound", &sampleFormat, nullptr);
    if (!state.stream) return "The sound output cannot be recorded.";
    pa_stream_set_state_callback(state.stream, onStreamState, &state);
    pa_stream_set_read_callback(state.stream, onRead, &state);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);                     // (uint32_t)-1: the server's choice
    attr.fragsize = std::uint32_t(kRate / 100 * kFrameBytes);  // 10 ms
    if (pa_stream_connect_record(state.stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        const std::string why = "The sound output cannot be recorded: " + contextError(state.context);
        releaseStream(state);
        return why;
    }
    return std::nullopt;
}

void reopen(State& state, const char* device) {
    state.reopens.fetch_add(1);
    if (auto error = openStream(state, device)) {
        // Logged once until the stream runs again: the retries go on every second.
        if (!state.streamFailureLogged) log(LogLevel::error, "capture", *error + " Trying again.");
        state.streamFailureLogged = true;
        scheduleReopen(state, kNextRetry);
    }
}

void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    api->time_free(event);
    state.retry = nullptr;
    // Without a server there is nothing to open; reaching it again opens the stream.
    if (state.closing || !contextReady(state)) return;
    reopen(state, "@DEFAULT_MONITOR@");
}

// Keeps at most one timer: further requests while one is pending are absorbed by it, whatever
// delay they ask for.
void scheduleReopen(State& state, pa_usec_t delay) {
    if (state.retry || state.closing) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(state.loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), delay);
    state.retry = api->time_new(api, &when, onRetry, &state);
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    pa_threaded_mainloop_signal(state.loop, 0);
    if (stream != state.stream || state.closing || !state.started) return;
    const pa_stream_state_t st = pa_stream_get_state(stream);
    if (st == PA_STREAM_READY && state.streamFailureLogged) {
        state.streamFailureLogged = false;
        log(LogLevel::info, "capture", "Recording the sound again.");
    }
    // The stream of a lost server fails with it; the server's own state handles that.
    if (!contextReady(state)) return;
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        // Killed from outside, or its source went away: record again (not from inside
        // the stream's own callback).
        log(LogLevel::info, "capture", "The sound recording ended; opening it again.");
        scheduleReopen(state, kFirstRetry);
    }
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    if (eol || !info || state.closing || !info->monitor_source_name) return;
    if (info->name != state.defaultSink) return;  // the default changed again meanwhile
    // The server may already have moved the stream; otherwise follow the new sink.
    if (state.stream && pa_stream_get_state(state.stream) == PA_STREAM_READY) {
        const char* device = pa_stream_get_device_name(state.stream);
        if (device && std::strcmp(device, info->monitor_source_name) == 0) return;
    }
    log(LogLevel::info, "capture", std::string("Recording the sound of ") + info->name + ".");
    reopen(state, info->monitor_source_name);
}

// Answers start()'s first query and those from onSubscription(). A new default sink is recorded,
// then looked up by name, because the server info does not name the monitor source to record from.
void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    pa_threaded_mainloop_signal(state.loop, 0);
    if (!info || state.closing) return;
    const std::string sink = info->default_sink_name ? info->default_sink_name : "";
    if (sink.empty() || sink == state.defaultSink) return;
    const bool known = !state.defaultSink.empty();
    state.defaultSink = sink;
    // start() opens the default monitor itself, so this answer just sets the name that later ones
    // are compared with.
    if (!known) return;  // the first answer, while starting
    if (pa_operation* op = pa_context_get_sink_info_by_name(context, sink.c_str(), onSinkInfo, &state)) {
        pa_operation_unref(op);
    }
}

void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, userdata))
        pa_operation_unref(op);
}

// Subscribes to changes of the default sink and learns the current one.
void watchDefaultSink(State& state) {
    pa_context_set_subscribe_callback(state.context, onSubscription, &state);
    if (pa_operation* op =
            pa_context_subscribe(state.context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}

void releaseContext(State& state) {
    releaseStream(state);
    if (!state.context) return;
    pa_context_set_subscribe_callback(state.context, nullptr, nullptr);
    pa_context_set_state_callback(state.context, nullptr, nullptr);
    pa_context_disconnect(state.context);
    pa_context_unref(state.context);
    state.context = nullptr;
}

// A new context, connecting. Gives false when it could not even begin; its state
// callback reports the rest.
bool connectContext(State& state) {
    state.context = pa_context_new(pa_threaded_mainloop_get_api(state.loop), "Quorvel Companion");
    if (!state.context) return false;
    pa_context_set_state_callback(state.context, onContextState, &state);
    return pa_context_connect(state.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void onReconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    api->time_free(event);
    state.reconnect = nullptr;
    if (state.closing) return;
    // The old context is freed here, never inside its own callback.
    releaseContext(state);
    state.defaultSink.clear();
    if (!connectContext(state)) scheduleReconnect(state);
}

// The next try to reach the server, each one waiting twice as long as the last (up to
// kMaxReconnect).
void scheduleReconnect(State& state) {
    if (state.reconnect || state.closing) return;
    const pa_usec_t delay = state.reconnectDelay ? state.reconnectDelay : kFirstReconnect;
    state.reconnectDelay = std::min(delay * 2, kMaxReconnect);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(state.loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), delay);
    state.reconnect = api->time_new(api, &when, onReconnect, &state);
}

void onContextState(pa_context* context, void* userdata) {
    auto& state = *static_cast<State*>(userdata);
    pa_threaded_mainloop_signal(state.loop, 0);
    // While start() waits it judges the state itself.
    if (context != state.context || state.closing || !state.started) return;
    const pa_context_state_t st = pa_context_get_state(context);
    if (st == PA_CONTEXT_READY) {
        // The server answers again: follow its default sink and record it.
        state.serverLost = false;
        state.reconnectDelay = 0;
        state.reconnects.fetch_add(1);
        log(LogLevel::info, "capture", "The sound server answers again; opening the recording.");
        watchDefaultSink(state);
        if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, &state))
            pa_operation_unref(op);
        reopen(state, "@DEFAULT_MONITOR@");
    } else if (!PA_CONTEXT_IS_GOOD(st)) {
        // The server went away (stopped, restarted, crashed) or a try to reach it failed.
        // The dead stream is dropped quietly; its retries would only fail on this context.
        if (state.stream) {
            pa_stream_set_read_callback(state.stream, nullptr, nullptr);
            pa_stream_set_state_callback(state.stream, nullptr, nullptr);
        }
        if (state.retry) {
            pa_threaded_mainloop_get_api(state.loop)->time_free(state.retry);
            state.retry = nullptr;
        }
        if (!state.serverLost) {
            state.serverLost = true;
            state.streamFailureLogged = false;
            log(LogLevel::error, "capture",
                "The connection to the sound server was lost (" + contextError(context) +
                    "); reconnecting until it answers.");
        }
        scheduleReconnect(state);
    }
}

}  // namespace

PulseAudioCapture::PulseAudioCapture() = default;

PulseAudioCapture::~PulseAudioCapture() {
    stop();
}

bool PulseAudioCapture::running() const {
    return state_ != nullptr;
}

int PulseAudioCapture::reopenCount() const {
    return state_ ? state_->reopens.load() : 0;
}

int PulseAudioCapture::reconnectCount() const {
    return state_ ? state_->reconnects.load() : 0;
}

std::optional<std::string> PulseAudioCapture::start(Handler handler) {
    if (state_) return std::nullopt;
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->loop = pa_threaded_mainloop_new();
    if (!state->loop) return "The audio service cannot be used.";
    state_ = std::move(state);
    State& s = *state_;

    const auto fail = [&](std::string why) -> std::optional<std::string> {
        pa_threaded_mainloop_unlock(s.loop);
        stop();
        return why;
    };

    if (pa_threaded_mainloop_start(s.loop) < 0) {
        pa_threaded_mainloop_free(s.loop);
        state_.reset();
        return "The audio service cannot be used.";
    }
    pa_threaded_mainloop_lock(s.loop);
    // No sound server (yet): the capture runs and records once one answers, as after
    // losing one.
    const auto awaitServer = [&]() -> std::optional<std::string> {
        s.started = true;
        s.serverLost = true;
        log(LogLevel::error, "capture",
            "The sound server is not available (" + contextError(s.context) +
                "); recording once it answers.");
        scheduleReconnect(s);
        pa_threaded_mainloop_unlock(s.loop);
        return std::nullopt;
    };
    if (!connectContext(s)) {
        if (!s.context) return fail("The audio service cannot be used.");
        return awaitServer();
    }
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(s.context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return awaitServer();
        pa_threaded_mainloop_wait(s.loop);
    }

    // Which sink is the default now, and word of every later change of it.
    watchDefaultSink(s);
    if (pa_operation* op = pa_context_get_server_info(s.context, onServerInfo, &s)) {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(s.loop);
        pa_operation_unref(op);
    }

    if (auto error = openStream(s, "@DEFAULT_MONITOR@")) return fail(*error);
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s.stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st))
            return fail("The sound output cannot be recorded: " + contextError(s.context));
        pa_threaded_mainloop_wait(s.loop);
    }
    s.started = true;
    pa_threaded_mainloop_unlock(s.loop);
    return std::nullopt;
}

void PulseAudioCapture::stop() {
    if (!state_) return;
    State& s = *state_;
    pa_threaded_mainloop_lock(s.loop);
    s.closing = true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
    for (pa_time_event** timer : {&s.retry, &s.reconnect}) {
        if (*timer) api->time_free(*timer);
        *timer = nullptr;
    }
    releaseContext(s);
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    pa_threaded_mainloop_free(s.loop);
    state_.reset();
}

}  // namespace quorvel
