// The sound recording follows the output device: these tests change the default sink
// of the test environment's PulseAudio server, so they run alone (serial).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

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
    PulseAudioCapture capture;

    std::optional<std::string> start() {
        return capture.start([this](std::vector<float> frames) {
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

    bool play(const std::string& sink) {
        return std::system(("paplay -d '" + sink + "' '" + wav_ + "'").c_str()) == 0;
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
    recording.clear();
    ASSERT_TRUE(play(headphones));
    std::this_thread::sleep_for(200ms);
    const test::HeardTone tone = recording.heard();
    EXPECT_GT(tone.seconds, 0.8) << "the tone on the new default sink was not recorded";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);

    // And back to the first output.
    ASSERT_EQ(std::system(("pactl set-default-sink '" + original_ + "'").c_str()), 0);
    std::this_thread::sleep_for(500ms);
    recording.clear();
    ASSERT_TRUE(play(original_));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(recording.heard().seconds, 0.8);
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
    recording.clear();
    ASSERT_TRUE(play(original_));
    std::this_thread::sleep_for(200ms);
    const test::HeardTone tone = recording.heard();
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
    recording.clear();
    ASSERT_TRUE(play(original_));
    std::this_thread::sleep_for(200ms);
    const test::HeardTone tone = recording.heard();
    EXPECT_GT(tone.seconds, 0.8) << "nothing recorded after the device went away";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    recording.capture.stop();
}

}  // namespace
}  // namespace quorvel
