/*
 * Lists the compositor's outputs as numbered, named screens and polls them on a thread to notice
 * changes. Queries read the outputs afresh, while last_ serves only the watcher's comparison. The
 * mutex guards the stop flag, the handler and last_.
 */
#include "platform/linux/wayland/wayland_display_list.h"

#include <chrono>

#include "kit/dispatch/task_pool.h"
#include "platform/linux/display_id.h"

namespace quorvel {

WaylandDisplayList::WaylandDisplayList(std::string display) : display_(std::move(display)) {
    // Read before the thread starts, so the first poll has a list to compare with and the initial
    // screens are not announced as a change.
    last_ = wayland::listOutputs(display_);
    watcher_ = std::thread([this] { watch(); });
}

WaylandDisplayList::~WaylandDisplayList() {
    {
        // Setting the flag under the mutex keeps the watcher from missing the wake-up between its
        // check and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    watcher_.join();
}

std::vector<ScreenEntry> WaylandDisplayList::entriesFor(const std::vector<wayland::Output>& outputs) {
    std::vector<ScreenEntry> out;
    for (const auto& o : outputs) {
        ScreenEntry e;
        e.number = displayIdFor(o.name);
        e.name = wayland::readableName(o);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<ScreenEntry> WaylandDisplayList::screens() {
    return entriesFor(wayland::listOutputs(display_));
}

std::uint32_t WaylandDisplayList::mainDisplayID() {
    const auto outputs = wayland::listOutputs(display_);
    // Returns 0 when there are no outputs.
    return outputs.empty() ? 0 : displayIdFor(outputs.front().name);
}

void WaylandDisplayList::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void WaylandDisplayList::watch() {
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_; })) {
        // Unlocked while the compositor is asked, so setChangeHandler() and the destructor's flag
        // need not wait; stopping_ is therefore checked again afterwards.
        lock.unlock();
        auto now = wayland::listOutputs(display_);
        lock.lock();
        if (stopping_) return;
        if (now == last_) continue;
        last_ = std::move(now);
        // The handler runs in the shared pool: it may hold the last reference to us.
        if (handler_) TaskPool::run(handler_);
    }
}

}  // namespace quorvel
