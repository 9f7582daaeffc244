#include "platform/linux/pulse/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorvel {

struct PulseAudioCapture::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Handler handler;
};

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
constexpr std::size_t kMaxFramesPerSample = kRate / 50;  // 20 ms

void deliver(PulseAudioCapture::Handler& handler, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes >= kFrameBytes) {
        const std::size_t frames = std::min(bytes / kFrameBytes, kMaxFramesPerSample);
        const std::size_t n = frames * kFrameBytes;
        auto storage = std::make_shared<std::vector<float>>(frames * kChannels);
        std::memcpy(storage->data(), p, n);
        AudioSample sample;
        sample.format = AudioStreamDescription{double(kRate), AudioStreamDescription::formatLinearPCM,
                                               AudioStreamDescription::flagIsFloat, kChannels};
        sample.sampleCount = std::int64_t(frames);
        sample.bufferList = std::vector<AudioBuffer>{{storage->data(), n}};
        sample.storage = storage;
        handler(sample);
        p += n;
        bytes -= n;
    }
}

void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* state = static_cast<PulseAudioCapture::State*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (data == nullptr) is skipped: no silence is invented.
        if (data && state->handler) deliver(state->handler, data, bytes);
        pa_stream_drop(stream);
    }
}

void onContextState(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void onStreamState(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

PulseAudioCapture::PulseAudioCapture() = default;

PulseAudioCapture::~PulseAudioCapture() {
    stop();
}

bool PulseAudioCapture::running() const {
    return state_ != nullptr;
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
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Quorvel Companion");
    if (!s.context) return fail("The audio service cannot be used.");
    pa_context_set_state_callback(s.context, onContextState, s.loop);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(std::string("The audio service is not available: ") +
                    pa_strerror(pa_context_errno(s.context)));
    }
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(s.context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            return fail(std::string("The audio service is not available: ") +
                        pa_strerror(pa_context_errno(s.context)));
        }
        pa_threaded_mainloop_wait(s.loop);
    }

    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    s.stream = pa_stream_new(s.context, "Screen sound", &sampleFormat, nullptr);
    if (!s.stream) return fail("The sound output cannot be recorded.");
    pa_stream_set_state_callback(s.stream, onStreamState, s.loop);
    pa_stream_set_read_callback(s.stream, onRead, &s);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);                     // (uint32_t)-1: the server's choice
    attr.fragsize = std::uint32_t(kRate / 100 * kFrameBytes);  // 10 ms
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s.stream, "@DEFAULT_MONITOR@", &attr, flags) < 0) {
        return fail(std::string("The sound output cannot be recorded: ") +
                    pa_strerror(pa_context_errno(s.context)));
    }
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s.stream);
        if (st == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(st)) {
            return fail(std::string("The sound output cannot be recorded: ") +
                        pa_strerror(pa_context_errno(s.context)));
        }
        pa_threaded_mainloop_wait(s.loop);
    }
    pa_threaded_mainloop_unlock(s.loop);
    return std::nullopt;
}

void PulseAudioCapture::stop() {
    if (!state_) return;
    State& s = *state_;
    pa_threaded_mainloop_lock(s.loop);
    if (s.stream) {
        pa_stream_set_read_callback(s.stream, nullptr, nullptr);
        pa_stream_set_state_callback(s.stream, nullptr, nullptr);
        pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
    }
    if (s.context) {
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
        s.context = nullptr;
    }
    pa_threaded_mainloop_unlock(s.loop);
    pa_threaded_mainloop_stop(s.loop);
    pa_threaded_mainloop_free(s.loop);
    state_.reset();
}

}  // namespace quorvel
