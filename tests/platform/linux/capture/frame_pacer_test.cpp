#include "platform/linux/capture/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Step = FramePacer::Step;

constexpr FramePacer::Clock::duration kInterval = 100ms;

// What happens to the pacer at a moment: news from the screen, a frame delivered, or a
// decision asked for (with the decision expected).
struct Event {
    enum Kind { change, deliver, decide } kind;
    int atMs;
    Step step = Step::sleep;
    int sleepMs = 0;
};

Event change(int atMs) {
    return {Event::change, atMs};
}
Event deliver(int atMs) {
    return {Event::deliver, atMs};
}
Event decide(int atMs, Step step, int sleepMs) {
    return {Event::decide, atMs, step, sleepMs};
}

TEST(FramePacer, DecidesWhenToGrabAndWhenTheScreenIsIdle) {
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"the first frame goes out at once, unasked", {decide(0, Step::grab, 0)}},
        {"a picture without news waits a whole interval", {deliver(0), decide(10, Step::sleep, 100)}},
        {"news within the interval waits for its rest",
         {deliver(0), change(30), decide(30, Step::sleep, 70), decide(99, Step::sleep, 1),
          decide(100, Step::grab, 0)}},
        {"news after the interval grabs at once", {deliver(0), change(250), decide(250, Step::grab, 0)}},
        {"one interval after the last frame the screen is idle, once",
         {deliver(0), decide(99, Step::sleep, 100), decide(100, Step::idle, 100),
          decide(200, Step::sleep, 100), decide(900, Step::sleep, 100)}},
        {"news after the idle report grabs again, and idle comes again after it",
         {deliver(0), decide(100, Step::idle, 100), change(150), decide(150, Step::grab, 0), deliver(150),
          decide(250, Step::idle, 100)}},
        {"a burst of news is one frame",
         {deliver(0), change(10), change(20), change(30), decide(100, Step::grab, 0), deliver(100),
          decide(150, Step::sleep, 100)}},
        {"news is kept while no frame is delivered (a busy pool, a failed grab)",
         {decide(0, Step::grab, 0), decide(5, Step::grab, 0), deliver(5), decide(5, Step::sleep, 100)}},
        {"news during the idle interval is not lost to the idle report",
         {deliver(0), change(100), decide(100, Step::grab, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacer pacer(kInterval);
        const FramePacer::Clock::time_point start{};
        for (const Event& e : c.events) {
            const auto at = start + std::chrono::milliseconds(e.atMs);
            switch (e.kind) {
                case Event::change:
                    pacer.changed();
                    break;
                case Event::deliver:
                    EXPECT_EQ(pacer.delivered(at), kInterval);
                    break;
                case Event::decide: {
                    const auto decision = pacer.decide(at);
                    EXPECT_EQ(decision.step, e.step) << "at " << e.atMs << " ms";
                    EXPECT_EQ(decision.sleep, std::chrono::milliseconds(e.sleepMs))
                        << "at " << e.atMs << " ms";
                    break;
                }
            }
        }
    }
}

TEST(FramePacer, TheDisplayIsGoneAfterTheMaximumOfFailuresInARowOnly) {
    FramePacer pacer(kInterval);
    bool gone = false;
    for (int i = 1; i < FramePacer::maxFailures; ++i) {
        EXPECT_EQ(pacer.failed(gone), kInterval);
        ASSERT_FALSE(gone) << "after " << i << " failures";
    }
    pacer.delivered(FramePacer::Clock::time_point{});  // one good frame starts the count anew
    for (int i = 1; i < FramePacer::maxFailures; ++i) pacer.failed(gone);
    EXPECT_FALSE(gone);
    pacer.failed(gone);
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quorvel
