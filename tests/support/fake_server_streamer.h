/*
 * Stands in for a screen streamer: calls from the server go into in-memory logs, and the test
 * pushes events the other way through the callbacks given at construction. A single mutex covers
 * the logs, the settings and the running state, and one condition variable wakes both a held
 * start() and a test in waitForStart(). Callbacks run on the test's own thread with the mutex
 * released, so they can call back into the streamer.
 */
#pragma once

// A ServerStreamer that records what the server asks of it and lets a test deliver
// packets, audio and a platform stop through the server's callbacks. start() can be
// held until the test releases it. Thread-safe.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Quorvel_Companion/server/server_streamer.h"

namespace quorvel::test {

class FakeServerStreamer final : public ServerStreamer {
public:
    struct Settings {
        DisplayInfo info{"Screen 1", 1920, 1080};
        std::map<std::uint32_t, DisplayInfo> byID;  // what start() returns per id
        DisplayRect bounds{0, 0, 1920, 1080};
        std::optional<std::string> startError;  // start() throws this
        bool holdStart = false;                 // start() waits for release()
    };

    FakeServerStreamer(Callbacks callbacks, Settings settings)
        : callbacks_(std::move(callbacks)), settings_(std::move(settings)) {}

    // The call is logged before anything can block or throw, so even a held or failing start shows
    // in startedWith(). An id found in byID picks that entry; an unknown or absent id falls back
    // to info. With byID holding only 7, start(7) returns its entry and start(8) returns info.
    DisplayInfo start(std::optional<std::uint32_t> displayID) override {
        std::unique_lock lock(mutex_);
        startedWith_.push_back(displayID);
        changed_.notify_all();
        // released_ is never reset, so a release() before start() lets it straight through, and
        // later starts do not wait either. Waiting gives up the mutex, which lets release() in.
        changed_.wait(lock, [&] { return !settings_.holdStart || released_; });
        // Thrown after the hold and before display_ and running_ are set, so a failed start leaves
        // both as they were.
        if (settings_.startError) throw std::runtime_error(*settings_.startError);
        DisplayInfo info = settings_.info;
        if (displayID) {
            if (auto found = settings_.byID.find(*displayID); found != settings_.byID.end())
                info = found->second;
        }
        display_ = info;
        running_ = true;
        return info;
    }
    void setAudio(bool enabled) override {
        record([&] { audio_.push_back(enabled); });
    }
    void setBitrateScale(double scale) override {
        record([&] { scales_.push_back(scale); });
    }
    void requestKeyframe() override {
        record([&] { ++keyframeRequests_; });
    }
    void stop() override {
        // Each call counts, even when nothing is running.
        record([&] {
            ++stops_;
            display_.reset();
            running_ = false;
        });
    }
    std::optional<DisplayInfo> display() const override {
        std::lock_guard lock(mutex_);
        return display_;
    }
    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    DisplayRect displayBounds() const override {
        std::lock_guard lock(mutex_);
        return settings_.bounds;
    }

    // --- Scripting
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void pushPacket(VideoPacket packet) { callbacks_.onPacket(std::move(packet)); }
    void pushAudio(Data payload) { callbacks_.onAudio(std::move(payload)); }
    // The platform ends the capture: no longer running, no display.
    void platformStop(std::optional<std::string> reason) {
        // The state changes first, so onStop already sees isRunning() false and no display().
        record([&] {
            running_ = false;
            display_.reset();
        });
        callbacks_.onStop(std::move(reason));
    }
    // The captured display changed its size.
    void changeDisplay(DisplayInfo info, DisplayRect bounds) {
        // Only the bounds go into the settings: a later start() still returns info or the byID
        // entry, not this display.
        record([&] {
            display_ = info;
            settings_.bounds = bounds;
        });
        callbacks_.onDisplayChange(std::move(info), bounds);
    }

    // --- What happened
    bool waitForStart(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // True at once if a start was already logged, false if the timeout passes without one.
        return changed_.wait_for(lock, timeout, [&] { return !startedWith_.empty(); });
    }
    std::vector<std::optional<std::uint32_t>> startedWith() const { return get(startedWith_); }
    std::vector<bool> audio() const { return get(audio_); }
    std::vector<double> scales() const { return get(scales_); }
    int keyframeRequests() const { return get(keyframeRequests_); }
    int stops() const { return get(stops_); }

private:
    template <class F>
    void record(F f) {
        std::lock_guard lock(mutex_);
        f();
        changed_.notify_all();
    }
    template <class T>
    T get(const T& value) const {
        // The copy is made before the guard unlocks, so callers get a snapshot that later calls do
        // not change.
        std::lock_guard lock(mutex_);
        return value;
    }

    const Callbacks callbacks_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Settings settings_;
    bool released_ = false;
    bool running_ = false;
    std::optional<DisplayInfo> display_;
    std::vector<std::optional<std::uint32_t>> startedWith_;
    std::vector<bool> audio_;
    std::vector<double> scales_;
    int keyframeRequests_ = 0;
    int stops_ = 0;
};

// Makes FakeServerStreamers with the settings the test chose, and keeps each.
class FakeStreamerFactory {
public:
    FakeServerStreamer::Settings settings;
    bool failCreation = false;

    StreamerFactory factory() {
        // The lambda holds a pointer to this factory, which must therefore outlive it. Settings
        // are copied at creation, so later edits reach only streamers made afterwards.
        return [this](ServerStreamer::Callbacks callbacks) -> std::shared_ptr<ServerStreamer> {
            std::lock_guard lock(mutex_);
            if (failCreation) return nullptr;
            auto streamer = std::make_shared<FakeServerStreamer>(std::move(callbacks), settings);
            made_.push_back(streamer);
            return streamer;
        };
    }
    std::vector<std::shared_ptr<FakeServerStreamer>> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    std::shared_ptr<FakeServerStreamer> last() const {
        std::lock_guard lock(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return made_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeServerStreamer>> made_;
};

}  // namespace quorvel::test
