#include "platform/linux/capture/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Step = FramePacer::Step;

constexpr FramePacer::Clock::duration kInterval = 160ms;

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
    // With a 160 ms interval: at most a frame every 150 ms on average, never two within
    // 120 ms.
    const Case cases[] = {
        {"the first frame goes out at once, unasked", {decide(0, Step::grab, 0)}},
        {"a picture without news waits a whole interval", {deliver(0), decide(10, Step::sleep, 160)}},
        {"news within 3/4 of the interval waits for its rest",
         {deliver(0), change(30), decide(30, Step::sleep, 90), decide(119, Step::sleep, 1),
          decide(120, Step::grab, 0)}},
        {"news after the interval grabs at once", {deliver(0), change(400), decide(400, Step::grab, 0)}},
        {"one interval after the last frame the screen is idle, once",
         {deliver(0), decide(159, Step::sleep, 160), decide(160, Step::idle, 160),
          decide(320, Step::sleep, 160), decide(1400, Step::sleep, 160)}},
        {"news after the idle report grabs again, and idle comes again after it",
         {deliver(0), decide(160, Step::idle, 160), change(240), decide(240, Step::grab, 0), deliver(240),
          decide(400, Step::idle, 160)}},
        {"a burst of news is one frame",
         {deliver(0), change(10), change(20), change(30), decide(120, Step::grab, 0), deliver(120),
          decide(200, Step::sleep, 160)}},
        {"news is kept while no frame is delivered (a busy pool, a failed grab)",
         {decide(0, Step::grab, 0), decide(5, Step::grab, 0), deliver(5), decide(5, Step::sleep, 160)}},
        {"news during the idle interval is not lost to the idle report",
         {deliver(0), change(160), decide(160, Step::grab, 0)}},
        // Grabbing one whole interval after each frame made news at the content's own
        // rate wait whenever it came a little early (355, 675 here), and a wait once taken
        // stayed: every later frame kept the same phase behind the screen.
        {"news once an interval, a little early or late, is grabbed when it comes",
         {deliver(0), change(200), decide(200, Step::grab, 0), deliver(200), change(355),
          decide(355, Step::grab, 0), deliver(355), change(520), decide(520, Step::grab, 0), deliver(520),
          change(675), decide(675, Step::grab, 0), deliver(675), decide(835, Step::idle, 160)}},
        {"news all the time gets a frame every 15/16 of an interval, and never two within 3/4 of one",
         {deliver(0), change(10), decide(10, Step::sleep, 110), decide(120, Step::grab, 0), deliver(120),
          change(121), decide(121, Step::sleep, 149), decide(270, Step::grab, 0), deliver(270), change(271),
          decide(300, Step::sleep, 120), decide(420, Step::grab, 0), deliver(2000), change(2010),
          decide(2010, Step::sleep, 110), decide(2120, Step::grab, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacer pacer(kInterval);
        // Far from the clock's epoch, as a real clock is: the pacer's schedule starts there.
        const FramePacer::Clock::time_point start = FramePacer::Clock::time_point{} + 1h;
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
