// The sound recording follows the output device: these tests change the default sink
// of the test environment's PulseAudio server, so they run alone (serial).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "kit/log/log.h"
#include "platform/linux/pulse/pulse_audio_capture.h"
#include "tests/platform/linux/pulse/tone.h"
#include "tests/support/services.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The standard output of a shell command, or none when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

std::set<std::string> sourceOutputs() {
    std::set<std::string> ids;
    std::istringstream lines(run("pactl list short source-outputs").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.insert(line.substr(0, line.find('\t')));
    }
    return ids;
}

// Collects the left channel of everything the capture records.
struct Recording {
    std::mutex lock;
    std::vector<float> left;
    std::atomic<int> buffers{0};
    PulseAudioCapture capture;

    std::optional<std::string> start() {
        return capture.start([this](std::vector<float> frames) {
            buffers.fetch_add(1);
            std::lock_guard g(lock);
            for (std::size_t i = 0; i + 1 < frames.size(); i += 2) left.push_back(frames[i]);
        });
    }
    void clear() {
        std::lock_guard g(lock);
        left.clear();
    }
    test::HeardTone heard() {
        std::lock_guard g(lock);
        return test::hear(left);
    }
};

class PulseFollowsTheOutput : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(std::system("pactl info >/dev/null 2>&1") == 0, "a PulseAudio server");
        const char* root = std::getenv("QUORVEL_TEST_ROOT");
        wav_ = (std::filesystem::path(root ? root : "/tmp") / ("follow-" + std::to_string(getpid()) + ".wav"))
                   .string();
        test::writeTone(wav_, 440, 1.0);
        original_ = run("pactl get-default-sink").value_or("qsink\n");
        original_.erase(original_.find_last_not_of("\n") + 1);
    }
    void TearDown() override {
        std::system(("pactl set-default-sink '" + original_ + "' >/dev/null 2>&1").c_str());
        for (const auto& module : {module_, cliModule_}) {
            if (!module.empty()) std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
        }
        if (!warmer_.empty()) std::system(("kill " + warmer_ + " 2>/dev/null").c_str());
        std::filesystem::remove(wav_);
    }

    // A second output (the headphones), with one low-latency recorder on its monitor:
    // without it a new recorder's first audio arrives only after 1.5 to 2 s.
    std::string addSink() {
        const std::string name = "qtest_headphones_" + std::to_string(getpid());
        auto module = run("pactl load-module module-null-sink sink_name=" + name + " rate=48000");
        EXPECT_TRUE(module);
        module_ = module.value_or("");
        module_.erase(module_.find_last_not_of("\n") + 1);
        warmer_ =
            run("parec --latency-msec=10 -d " + name + ".monitor >/dev/null 2>&1 & echo $!").value_or("");
        warmer_.erase(warmer_.find_last_not_of("\n") + 1);
        return name;
    }

    // Plays the tone on `sink` into the emptied `recording`: what it heard of it
    // (nothing, and a failure, when the tone did not play).
    test::HeardTone playAndHear(Recording& recording, const std::string& sink) {
        recording.clear();
        if (std::system(("paplay -d '" + sink + "' '" + wav_ + "'").c_str()) != 0) {
            ADD_FAILURE() << "paplay did not play the tone on " << sink;
            return {};
        }
        std::this_thread::sleep_for(200ms);
        return recording.heard();
    }

    std::string wav_, original_, module_, cliModule_, warmer_;
};

TEST_F(PulseFollowsTheOutput, ToneOnTheNewDefaultSinkIsHeard) {
    const std::string headphones = addSink();
    Recording recording;
    ASSERT_EQ(recording.start(), std::nullopt);

    // The user switches to the headphones; what plays there now is what the phone hears.
    ASSERT_EQ(std::system(("pactl set-default-sink " + headphones).c_str()), 0);
    std::this_thread::sleep_for(500ms);
    const test::HeardTone tone = playAndHear(recording, headphones);
    EXPECT_GT(tone.seconds, 0.8) << "the tone on the new default sink was not recorded";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);

    // And back to the first output.
    ASSERT_EQ(std::system(("pactl set-default-sink '" + original_ + "'").c_str()), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(playAndHear(recording, original_).seconds, 0.8);
    recording.capture.stop();
}

// Our stream, found as the source output that appeared when `start` ran.
std::string startAndFindOurs(Recording& recording) {
    const std::set<std::string> before = sourceOutputs();
    EXPECT_EQ(recording.start(), std::nullopt);
    for (const auto& id : sourceOutputs()) {
        if (!before.count(id)) return id;
    }
    return {};
}

TEST_F(PulseFollowsTheOutput, StreamKilledFromOutsideIsOpenedAgain) {
    Recording recording;
    const std::string ours = startAndFindOurs(recording);
    ASSERT_FALSE(ours.empty());

    // pactl cannot kill a stream; the server's command-line interface can.
    auto cli = run("pactl load-module module-cli-protocol-unix");
    ASSERT_TRUE(cli);
    cliModule_ = *cli;
    cliModule_.erase(cliModule_.find_last_not_of("\n") + 1);
    ASSERT_EQ(std::system(("pacmd kill-source-output " + ours).c_str()), 0);

    // Opened again after 200 ms; a moment more for the new stream's first audio.
    for (int i = 0; i < 40 && recording.capture.reopenCount() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(recording.capture.reopenCount(), 1);
    std::this_thread::sleep_for(300ms);
    const test::HeardTone tone = playAndHear(recording, original_);
    EXPECT_GT(tone.seconds, 0.8) << "nothing recorded after the stream was killed";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    EXPECT_TRUE(recording.capture.running());
    recording.capture.stop();
}

TEST_F(PulseFollowsTheOutput, StreamWhoseDeviceGoesAwayKeepsRecording) {
    Recording recording;
    const std::string ours = startAndFindOurs(recording);
    ASSERT_FALSE(ours.empty());

    // The stream is on a device that then goes away (a Bluetooth headset switched
    // off) while the default sink stays the same. A stream pinned to its device
    // would die with it; ours is moved back (or opened again).
    const std::string headphones = addSink();
    ASSERT_EQ(std::system(("pactl move-source-output " + ours + " " + headphones + ".monitor").c_str()), 0);
    ASSERT_EQ(std::system(("pactl unload-module " + module_).c_str()), 0);
    module_.clear();

    std::this_thread::sleep_for(500ms);
    const test::HeardTone tone = playAndHear(recording, original_);
    EXPECT_GT(tone.seconds, 0.8) << "nothing recorded after the device went away";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    recording.capture.stop();
}

// Keeps the lines of one log category (and shows every line, as the usual log does).
class CategoryLog : public LogSink {
public:
    explicit CategoryLog(std::string category) : category_(std::move(category)) {}
    void write(LogLevel, std::string_view category, std::string_view message) override {
        std::fprintf(stderr, "[%.*s] %.*s\n", int(category.size()), category.data(), int(message.size()),
                     message.data());
        if (category != category_) return;
        std::lock_guard g(lock_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> lines() {
        std::lock_guard g(lock_);
        return lines_;
    }

private:
    std::string category_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Buffers per second over the next `count` buffers (each buffer is one audio packet
// of the stream), or 0 when they do not come within `limit`.
double bufferRate(Recording& recording, int count, std::chrono::seconds limit) {
    const auto begin = std::chrono::steady_clock::now();
    const int first = recording.buffers.load();
    while (recording.buffers.load() - first < count) {
        if (std::chrono::steady_clock::now() - begin > limit) return 0;
        std::this_thread::sleep_for(5ms);
    }
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

TEST_F(PulseFollowsTheOutput, SoundServerRestartedMidStreamIsRecordedAgain) {
    const char* restart = std::getenv("QUORVEL_TEST_PULSE_START");
    QUORVEL_REQUIRE_SERVICE(restart != nullptr, "a test environment that can restart PulseAudio");
    auto logged = std::make_shared<CategoryLog>("capture");
    setLogSink(logged);
    struct RestoreLog {
        ~RestoreLog() { setLogSink(nullptr); }
    } restoreLog;

    Recording recording;
    ASSERT_EQ(recording.start(), std::nullopt);
    ASSERT_GT(bufferRate(recording, 1, 10s), 0) << "no sound before the restart";
    const double before = bufferRate(recording, 100, 10s);
    ASSERT_GT(before, 0) << "no sound before the restart";

    // The server goes away for about 3 s (several tries to reach it fail meanwhile),
    // then comes back as a new process with the same sink.
    ASSERT_EQ(std::system("pulseaudio --kill"), 0);
    for (int i = 0; i < 200 && std::system("pulseaudio --check 2>/dev/null") == 0; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_NE(std::system("pulseaudio --check 2>/dev/null"), 0) << "the sound server did not stop";
    std::this_thread::sleep_for(3s);
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(restart), 0);

    // Sound flows again without anyone switching the capture off and on.
    const int atRestart = recording.buffers.load();
    while (recording.buffers.load() == atRestart && std::chrono::steady_clock::now() - restarted < 20s)
        std::this_thread::sleep_for(5ms);
    const double firstAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    const double after = bufferRate(recording, 100, 20s);
    std::printf(
        "sound buffers/s before the restart %.1f, after %.1f; first buffer %.2f s after the restart\n",
        before, after, firstAfter);
    EXPECT_GE(recording.capture.reconnectCount(), 1);
    ASSERT_GT(after, 0) << "no sound after the sound server restarted";
    EXPECT_GT(after, before / 2);

    const test::HeardTone tone = playAndHear(recording, original_);
    EXPECT_GT(tone.seconds, 0.8) << "the tone after the restart was not recorded";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    EXPECT_TRUE(recording.capture.running());
    recording.capture.stop();

    // One line for the loss and one for the return, not one per failed try.
    const auto lines = logged->lines();
    std::string all;
    for (const auto& line : lines) all += "\n  " + line;
    EXPECT_LE(lines.size(), 3u) << all;
}

// The phone turns sound on before the sound server is there (a login still starting
// it): the capture starts anyway and records once the server appears.
TEST_F(PulseFollowsTheOutput, SoundServerMissingAtStartIsRecordedOnceItAppears) {
    const char* restart = std::getenv("QUORVEL_TEST_PULSE_START");
    QUORVEL_REQUIRE_SERVICE(restart != nullptr, "a test environment that can restart PulseAudio");
    ASSERT_EQ(std::system("pulseaudio --kill"), 0);
    for (int i = 0; i < 200 && std::system("pulseaudio --check 2>/dev/null") == 0; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_NE(std::system("pulseaudio --check 2>/dev/null"), 0) << "the sound server did not stop";
    // Started again whatever happens below: the later tests need it.
    struct Restart {
        const char* command;
        bool done = false;
        ~Restart() {
            if (!done) std::system(command);
        }
    } server{restart};

    Recording recording;
    EXPECT_EQ(recording.start(), std::nullopt);
    EXPECT_TRUE(recording.capture.running());

    ASSERT_EQ(std::system(restart), 0);
    server.done = true;
    EXPECT_GT(bufferRate(recording, 50, 20s), 0) << "no sound once the sound server appeared";
    EXPECT_GT(playAndHear(recording, original_).seconds, 0.8)
        << "the tone after the server appeared was not recorded";
    recording.capture.stop();
}

}  // namespace
}  // namespace quorvel
