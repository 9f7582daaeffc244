/*
 * Keeps the screens, the main display id and the handler under one mutex. Setting a new list tells
 * nobody, so a test calls setScreens() first and announceChange() after it.
 */
#include "platform/fake/fake_display_list.h"

namespace quorvel {

std::vector<ScreenEntry> FakeDisplayList::screens() {
    std::lock_guard lock(mutex_);
    return screens_;
}

std::uint32_t FakeDisplayList::mainDisplayID() {
    std::lock_guard lock(mutex_);
    return main_;
}

void FakeDisplayList::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeDisplayList::setScreens(std::vector<ScreenEntry> screens, std::uint32_t mainID) {
    std::lock_guard lock(mutex_);
    screens_ = std::move(screens);
    main_ = mainID;
}

void FakeDisplayList::announceChange() {
    // The handler is copied out and run unlocked, since it may call back into screens() and would
    // deadlock on this non-recursive mutex.
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler();
}

}  // namespace quorvel
