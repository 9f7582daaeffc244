#include "platform/linux/capture/capture_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A pipe whose read end never becomes readable: the thread waits on it as on an idle
// source.
struct IdleSource {
    int fds[2] = {-1, -1};
    IdleSource() { EXPECT_EQ(pipe(fds), 0); }
    ~IdleSource() {
        close(fds[0]);
        close(fds[1]);
    }
    int fd() const { return fds[0]; }
};

TEST(CaptureThread, AHandedConfigurationWakesTheWaitingThread) {
    IdleSource source;
    CaptureThread thread;
    std::promise<std::optional<CaptureConfiguration>> taken;
    thread.start([&] {
        // Waits far longer than any test runs: only the hand-over can wake it.
        while (thread.running() && !thread.hasHanded()) thread.waitFor(source.fd(), 1h);
        taken.set_value(thread.take());
        thread.finish();
    });
    CaptureConfiguration configuration;
    configuration.width = 1280;
    thread.hand(configuration);
    const auto received = taken.get_future().get();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->width, 1280);
    EXPECT_TRUE(thread.stop());
}

TEST(CaptureThread, TheNewestHandedConfigurationIsTakenOnce) {
    CaptureThread thread;
    CaptureConfiguration first, second;
    first.width = 640;
    second.width = 1280;
    thread.hand(first);
    thread.hand(second);
    const auto taken = thread.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->width, second.width);
    EXPECT_FALSE(thread.take());
}

TEST(CaptureThread, StopFromAnotherThreadEndsTheWaitAndJoins) {
    IdleSource source;
    CaptureThread thread;
    thread.start([&] {
        while (thread.running()) thread.waitFor(source.fd(), 1h);
    });
    EXPECT_TRUE(thread.stop());
    EXPECT_FALSE(thread.started());
    EXPECT_FALSE(thread.stop());  // stopping again does nothing
}

TEST(CaptureThread, StopFromTheThreadItselfDetachesAndLeavesNoDescriptorOpen) {
    // A stream whose stop notice ends the stream stops its thread from that thread.
    const std::size_t before = openDescriptors();
    std::promise<bool> joined;
    auto done = joined.get_future();
    {
        auto thread = std::make_unique<CaptureThread>();
        CaptureThread* self = thread.get();
        thread->start([self, &joined, &thread] {
            const bool wasJoined = self->stop();
            thread.reset();  // the stream goes, with its thread object
            joined.set_value(wasJoined);
        });
        EXPECT_FALSE(done.get());
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quorvel
