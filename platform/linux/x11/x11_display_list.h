#pragma once

// The screens of an X11 display: its RandR monitors, numbered with the same stable
// ids the screen capture uses (displayIdFor of the monitor's name) and named by
// their EDID product name; the main screen is the primary monitor. A watcher thread
// on a second connection turns RandR screen, CRTC and output changes into one call of
// the change handler per burst of events.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/display_list.h"
#include "platform/linux/x11/x11_connection_watcher.h"

struct _XDisplay;

namespace quorvel {

class X11DisplayList final : public DisplayList {
public:
    // Opens the display (empty name: $DISPLAY); none when it cannot be opened.
    static std::shared_ptr<X11DisplayList> open(const std::string& displayName = {});
    ~X11DisplayList() override;

    std::vector<ScreenEntry> screens() override;
    std::uint32_t mainDisplayID() override;
    void setChangeHandler(std::function<void()> handler) override;

    struct Tag {};
    X11DisplayList(Tag, _XDisplay* display, _XDisplay* watchDisplay);

private:
    void watch();

    std::mutex mutex_;  // guards display_
    _XDisplay* display_;
    _XDisplay* watchDisplay_;

    std::mutex handlerMutex_;
    std::function<void()> handler_;

    X11ConnectionWatcher watcher_;  // reads watchDisplay_
};

}  // namespace quorvel
