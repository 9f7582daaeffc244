#pragma once

// EventServices for unit tests: keeps every posted event in order, and answers the
// queries from values the test sets. Thread-safe.

#include <array>
#include <map>
#include <mutex>
#include <variant>

#include "platform/event_services.h"

namespace quorvel {

// What postText and postMediaKey were given, as recorded events.
struct TextEvent {
    std::u16string units;
    bool operator==(const TextEvent&) const = default;
};
struct MediaKeyEvent {
    MediaKey key = MediaKey::mute;
    bool down = false;
    bool operator==(const MediaKeyEvent&) const = default;
};

using PostedEvent = std::variant<MouseEvent, ScrollEvent, KeyboardEvent, TextEvent, MediaKeyEvent>;

class RecordingEventServices final : public EventServices {
public:
    // --- EventServices
    bool postMouseEvent(const MouseEvent& event) override;
    bool postScrollEvent(const ScrollEvent& event) override;
    bool postKeyboardEvent(const KeyboardEvent& event) override;
    bool postText(std::u16string_view units) override;
    bool postMediaKey(MediaKey key, bool down) override;
    void forgetTypedText() override;
    std::optional<DisplayPoint> cursorLocation() override;
    std::vector<DisplayRect> activeDisplayBounds() override;
    double doubleClickInterval() override;
    bool hasKeyboardLayout() override;
    std::optional<std::u16string> translateKey(std::uint16_t keyCode, bool shift) override;
    void setKeyboardLayoutChangedHandler(std::function<void()> handler) override;
    bool canPostInput() override;
    bool isScreenLocked() override;
    bool declareUserActivity() override;

    // --- What was posted
    std::vector<PostedEvent> events() const;
    std::vector<MouseEvent> mouseEvents() const;
    std::vector<ScrollEvent> scrollEvents() const;
    std::vector<KeyboardEvent> keyboardEvents() const;
    std::vector<TextEvent> textEvents() const;
    std::vector<MediaKeyEvent> mediaKeyEvents() const;
    int forgetTypedTextCount() const;
    void clearEvents();
    int userActivityCount() const;
    int cursorReads() const;

    // --- What the queries answer
    void setCursorLocation(std::optional<DisplayPoint> location);
    void setDisplays(std::vector<DisplayRect> displays);
    void setDoubleClickInterval(double seconds);
    void setCanPostInput(bool can);
    // The lock state; a function lets a test change it over the checks.
    void setScreenLocked(bool locked);
    void setScreenLockedFunction(std::function<bool()> locked);
    // Event creation fails for these kinds while set.
    void setFailMouseEvents(bool fail);
    void setFailKeyboardEvents(bool fail);
    void setFailMediaKeys(bool fail);
    // Called after each successful post, outside the lock (for clocks in tests).
    void setOnPost(std::function<void(const PostedEvent&)> onPost);

    // The keyboard layout: for each key code, the text it types unshifted and shifted.
    struct KeyTexts {
        std::u16string plain, shifted;
    };
    void setLayout(std::map<std::uint16_t, KeyTexts> layout);  // also marks a layout as present
    void setNoLayout();
    // The US ANSI layout's keys 0..50 and the space.
    static std::map<std::uint16_t, KeyTexts> usLayout();
    // Announces a layout change to the registered handler.
    void announceLayoutChange();

private:
    // Keeps the event unless `failing` (one of the fail flags, read under the lock) is set.
    bool record(PostedEvent event, const bool& failing);

    mutable std::mutex mutex_;
    std::vector<PostedEvent> events_;
    std::optional<DisplayPoint> cursor_ = DisplayPoint{0, 0};
    std::vector<DisplayRect> displays_;
    double doubleClickInterval_ = 0.5;
    bool canPost_ = true;
    std::function<bool()> locked_;
    bool failMouse_ = false, failKeyboard_ = false, failMedia_ = false;
    int forgetTypedText_ = 0;
    bool hasLayout_ = false;
    std::map<std::uint16_t, KeyTexts> layout_;
    std::function<void()> layoutChanged_;
    std::function<void(const PostedEvent&)> onPost_;
    int userActivity_ = 0;
    int cursorReads_ = 0;
};

}  // namespace quorvel
