// Latency of the input path on a real X server, for a relative move, a click and a
// 100-character text: from InputInjector::handle(event) until the X requests of that
// event have been flushed, that is written to the X server's socket (the X11 event
// services flush before a post returns); the server has not necessarily processed them
// yet. Move/processed measures up to the server having processed the move: until another
// connection sees the pointer where the move put it (each look is a round trip, so that
// figure includes up to one round trip of polling). The reference is one X round trip
// (XSync) on the same server in the same run. Run it inside scripts/test-env (it needs
// DISPLAY); `taskset -c A,B scripts/test-env build/bench/input_bench` puts the X server,
// the bench and the injector on two cores.
//
// The bench waits for the injector's thread by sleeping on the post counter, not by
// spinning: on two cores a spinning waiter takes a core from the injector's thread and
// the X server (the p99 was then over 1 ms in about a third of the runs).

// These come before Xlib, whose macros (None, KeyPress, ...) break them.
// clang-format off
#include <benchmark/benchmark.h>

#include "Quorvel_Companion/input/input_injector.h"
#include "platform/linux/x11/x11_event_services.h"
// clang-format on

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Passes every call through and notes when the last post returned (the X11
// implementation flushes before it returns).
class TimedServices final : public EventServices {
public:
    explicit TimedServices(std::shared_ptr<EventServices> inner) : inner_(std::move(inner)) {}

    bool postMouseEvent(const MouseEvent& e) override { return note(inner_->postMouseEvent(e)); }
    bool postScrollEvent(const ScrollEvent& e) override { return note(inner_->postScrollEvent(e)); }
    bool postKeyboardEvent(const KeyboardEvent& e) override { return note(inner_->postKeyboardEvent(e)); }
    bool postText(std::u16string_view units) override { return note(inner_->postText(units)); }
    bool postMediaKey(MediaKey key, bool down) override { return note(inner_->postMediaKey(key, down)); }
    void forgetTypedText() override { inner_->forgetTypedText(); }
    std::optional<DisplayPoint> cursorLocation() override { return inner_->cursorLocation(); }
    std::vector<DisplayRect> activeDisplayBounds() override { return inner_->activeDisplayBounds(); }
    double doubleClickInterval() override { return inner_->doubleClickInterval(); }
    bool hasKeyboardLayout() override { return inner_->hasKeyboardLayout(); }
    std::optional<std::u16string> translateKey(std::uint16_t k, bool s) override {
        return inner_->translateKey(k, s);
    }
    void setKeyboardLayoutChangedHandler(std::function<void()> h) override {
        inner_->setKeyboardLayoutChangedHandler(std::move(h));
    }
    bool canPostInput() override { return inner_->canPostInput(); }
    bool isScreenLocked() override { return inner_->isScreenLocked(); }
    bool declareUserActivity() override { return inner_->declareUserActivity(); }

    std::atomic<std::uint64_t> posts{0};
    std::atomic<Clock::rep> lastPostDone{0};

    // Blocks until `posts` reaches `target`.
    void waitFor(std::uint64_t target) {
        for (std::uint64_t seen = posts.load(std::memory_order_acquire); seen < target;
             seen = posts.load(std::memory_order_acquire)) {
            posts.wait(seen, std::memory_order_acquire);
        }
    }

private:
    bool note(bool result) {
        lastPostDone.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        posts.fetch_add(1, std::memory_order_release);
        posts.notify_all();
        return result;
    }
    std::shared_ptr<EventServices> inner_;
};

struct Rig {
    std::shared_ptr<X11EventServices> x11;
    std::shared_ptr<TimedServices> timed;
    std::shared_ptr<InputInjector> injector;

    static Rig& shared() {
        static Rig rig = [] {
            Rig r;
            r.x11 = X11EventServices::open();
            if (!r.x11) return r;
            r.timed = std::make_shared<TimedServices>(r.x11);
            r.injector = InputInjector::create(r.timed);
            r.injector->refreshLayout();
            r.injector->setBounds(r.x11->activeDisplayBounds().front());
            r.injector->handle(InputEvents::MoveTo{0.5, 0.5});
            r.injector->queue().sync([] {});
            return r;
        }();
        return rig;
    }
};

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}

// Hands the event over and waits (asleep) until `posts` more posts have returned.
void measure(benchmark::State& state, const std::function<InputEvent(std::int64_t)>& eventFor,
             std::uint64_t posts) {
    Rig& rig = Rig::shared();
    if (!rig.injector) {
        state.SkipWithError("no X display (run inside scripts/test-env)");
        return;
    }
    std::vector<double> micros;
    std::int64_t i = 0;
    for (auto _ : state) {
        InputEvent event = eventFor(i++);
        std::uint64_t target = rig.timed->posts.load(std::memory_order_acquire) + posts;
        auto start = Clock::now();
        rig.injector->handle(std::move(event));
        rig.timed->waitFor(target);
        Clock::time_point done{Clock::duration(rig.timed->lastPostDone.load(std::memory_order_relaxed))};
        double seconds = std::chrono::duration<double>(done - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
    }
    report(state, micros);
}

void BM_XRoundTripReference(benchmark::State& state) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("no X display (run inside scripts/test-env)");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        XSync(display, False);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
    }
    report(state, micros);
    XCloseDisplay(display);
}

void BM_Move(benchmark::State& state) {
    measure(
        state,
        [](std::int64_t i) {
            return InputEvents::Move{i % 2 ? 1.0 : -1.0, 0};
        },
        1);
}

void BM_Click(benchmark::State& state) {
    measure(
        state, [](std::int64_t) { return InputEvents::Click{MouseButton::left}; }, 2);
}

void BM_Text100(benchmark::State& state) {
    static const std::string text = [] {
        std::string t;
        const char* words = "The quick brown fox jumps over the lazy dog, 0123456789! ";
        while (t.size() < 100) t += words;
        return t.substr(0, 100);
    }();
    // Five chunks of 20 units, one post each.
    measure(
        state, [](std::int64_t) { return InputEvents::Text{text}; }, 5);
}

// Until the server has processed the move: another connection polls the pointer.
void BM_MoveProcessed(benchmark::State& state) {
    Rig& rig = Rig::shared();
    Display* display = XOpenDisplay(nullptr);
    if (!rig.injector || !display) {
        state.SkipWithError("no X display (run inside scripts/test-env)");
        if (display) XCloseDisplay(display);
        return;
    }
    const auto pointerX = [&] {
        Window root, child;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return rootX;
    };
    std::vector<double> micros;
    std::int64_t i = 0;
    for (auto _ : state) {
        const int before = pointerX();
        const auto start = Clock::now();
        rig.injector->handle(InputEvents::Move{i++ % 2 ? 1.0 : -1.0, 0});
        while (pointerX() == before && Clock::now() - start < std::chrono::milliseconds(100)) {
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        micros.push_back(seconds * 1e6);
    }
    rig.injector->queue().sync([] {});
    report(state, micros);
    XCloseDisplay(display);
}

BENCHMARK(BM_XRoundTripReference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Move)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveProcessed)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Click)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Text100)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
