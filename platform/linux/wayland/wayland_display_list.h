#pragma once

// The screens of a Wayland session: the compositor's outputs, numbered with the same
// ids the screen capture uses (displayIdFor of the connector name), main screen
// first (the one at the layout's origin). A thread looks at the outputs every two
// seconds and calls the change handler when they changed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_list.h"
#include "platform/linux/wayland/wayland_outputs.h"

namespace quorvel {

class WaylandDisplayList final : public DisplayList {
public:
    explicit WaylandDisplayList(std::string display = {});
    ~WaylandDisplayList() override;

    std::vector<ScreenEntry> screens() override;
    std::uint32_t mainDisplayID() override;
    void setChangeHandler(std::function<void()> handler) override;

    static std::vector<ScreenEntry> entriesFor(const std::vector<wayland::Output>& outputs);

private:
    void watch();

    const std::string display_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::function<void()> handler_;
    std::vector<wayland::Output> last_;
    std::thread watcher_;
};

}  // namespace quorvel
