/*
 * Posting and querying are separate paths over state guarded by one mutex. Each post method wraps
 * its argument in a PostedEvent and hands it to record(), which either refuses it or stores it and
 * then calls the hook. Queries answer from fields that the setters fill. Functions supplied from
 * outside are copied under the lock and called after it is released, so they may call back into
 * this object.
 */
#include "platform/fake/recording_event_services.h"

namespace quorvel {

// `failing` is a reference so that the flag is read after the lock is taken; by value it would be
// read in the caller, unlocked. A refused event is neither stored nor passed to the hook.
bool RecordingEventServices::record(PostedEvent event, const bool& failing) {
    std::function<void(const PostedEvent&)> onPost;
    {
        std::lock_guard lock(mutex_);
        if (failing) return false;
        events_.push_back(event);
        onPost = onPost_;
    }
    // The event is stored before the hook runs, so the hook can look at events(). With posts from
    // several threads, hooks may run in another order than the events were stored.
    if (onPost) onPost(event);
    return true;
}

bool RecordingEventServices::postMouseEvent(const MouseEvent& event) {
    return record(event, failMouse_);
}

bool RecordingEventServices::postScrollEvent(const ScrollEvent& event) {
    // Scroll events have no flag of their own and fail together with mouse events.
    return record(event, failMouse_);
}

bool RecordingEventServices::postKeyboardEvent(const KeyboardEvent& event) {
    return record(event, failKeyboard_);
}

bool RecordingEventServices::postText(std::u16string_view units) {
    // The view is copied into an owned string, since the recorded event may outlive the caller's
    // buffer. Text shares the fail flag of the keyboard events.
    return record(TextEvent{std::u16string(units)}, failKeyboard_);
}

bool RecordingEventServices::postMediaKey(MediaKey key, bool down) {
    return record(MediaKeyEvent{key, down}, failMedia_);
}

void RecordingEventServices::forgetTypedText() {
    std::lock_guard lock(mutex_);
    ++forgetTypedText_;
}

int RecordingEventServices::forgetTypedTextCount() const {
    std::lock_guard lock(mutex_);
    return forgetTypedText_;
}

std::optional<DisplayPoint> RecordingEventServices::cursorLocation() {
    std::lock_guard lock(mutex_);
    // Counted even when the answer is nullopt.
    ++cursorReads_;
    return cursor_;
}

std::vector<DisplayRect> RecordingEventServices::activeDisplayBounds() {
    std::lock_guard lock(mutex_);
    return displays_;
}

double RecordingEventServices::doubleClickInterval() {
    std::lock_guard lock(mutex_);
    return doubleClickInterval_;
}

bool RecordingEventServices::hasKeyboardLayout() {
    std::lock_guard lock(mutex_);
    return hasLayout_;
}

// Keeps two cases apart: nullopt when no layout is present at all, an empty string when the layout
// has no entry for the key. With usLayout() set, code 18 gives "1", or "!" with shift, and code 10
// gives the empty string.
std::optional<std::u16string> RecordingEventServices::translateKey(std::uint16_t keyCode, bool shift) {
    std::lock_guard lock(mutex_);
    if (!hasLayout_) return std::nullopt;
    auto found = layout_.find(keyCode);
    if (found == layout_.end()) return std::u16string();
    return shift ? found->second.shifted : found->second.plain;
}

void RecordingEventServices::setKeyboardLayoutChangedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    layoutChanged_ = std::move(handler);
}

bool RecordingEventServices::canPostInput() {
    std::lock_guard lock(mutex_);
    return canPost_;
}

bool RecordingEventServices::isScreenLocked() {
    std::function<bool()> locked;
    {
        std::lock_guard lock(mutex_);
        locked = locked_;
    }
    // With no function set the screen counts as unlocked. A set one is asked afresh on each call.
    return locked ? locked() : false;
}

bool RecordingEventServices::declareUserActivity() {
    std::lock_guard lock(mutex_);
    ++userActivity_;
    return true;
}

std::vector<PostedEvent> RecordingEventServices::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

namespace {
// Picks out the events of one type in their recorded order. Callers pass the copy made by
// events(), so no lock is needed here.
template <class T>
std::vector<T> only(const std::vector<PostedEvent>& events) {
    std::vector<T> result;
    for (const auto& e : events)
        if (const T* t = std::get_if<T>(&e)) result.push_back(*t);
    return result;
}
}  // namespace

std::vector<MouseEvent> RecordingEventServices::mouseEvents() const {
    return only<MouseEvent>(events());
}
std::vector<ScrollEvent> RecordingEventServices::scrollEvents() const {
    return only<ScrollEvent>(events());
}
std::vector<KeyboardEvent> RecordingEventServices::keyboardEvents() const {
    return only<KeyboardEvent>(events());
}
std::vector<TextEvent> RecordingEventServices::textEvents() const {
    return only<TextEvent>(events());
}
std::vector<MediaKeyEvent> RecordingEventServices::mediaKeyEvents() const {
    return only<MediaKeyEvent>(events());
}

void RecordingEventServices::clearEvents() {
    std::lock_guard lock(mutex_);
    // The counters for forgotten text, user activity and cursor reads keep their values.
    events_.clear();
}

int RecordingEventServices::userActivityCount() const {
    std::lock_guard lock(mutex_);
    return userActivity_;
}

int RecordingEventServices::cursorReads() const {
    std::lock_guard lock(mutex_);
    return cursorReads_;
}

void RecordingEventServices::setCursorLocation(std::optional<DisplayPoint> location) {
    std::lock_guard lock(mutex_);
    cursor_ = location;
}

void RecordingEventServices::setDisplays(std::vector<DisplayRect> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void RecordingEventServices::setDoubleClickInterval(double seconds) {
    std::lock_guard lock(mutex_);
    doubleClickInterval_ = seconds;
}

void RecordingEventServices::setCanPostInput(bool can) {
    std::lock_guard lock(mutex_);
    canPost_ = can;
}

void RecordingEventServices::setScreenLocked(bool locked) {
    // Wrapped in a function so that isScreenLocked() has a single source; whichever of the two
    // setters ran last wins.
    setScreenLockedFunction([locked] { return locked; });
}

void RecordingEventServices::setScreenLockedFunction(std::function<bool()> locked) {
    std::lock_guard lock(mutex_);
    locked_ = std::move(locked);
}

void RecordingEventServices::setFailMouseEvents(bool fail) {
    std::lock_guard lock(mutex_);
    failMouse_ = fail;
}

void RecordingEventServices::setFailKeyboardEvents(bool fail) {
    std::lock_guard lock(mutex_);
    failKeyboard_ = fail;
}

void RecordingEventServices::setFailMediaKeys(bool fail) {
    std::lock_guard lock(mutex_);
    failMedia_ = fail;
}

void RecordingEventServices::setOnPost(std::function<void(const PostedEvent&)> onPost) {
    std::lock_guard lock(mutex_);
    onPost_ = std::move(onPost);
}

void RecordingEventServices::setLayout(std::map<std::uint16_t, KeyTexts> layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
    // Set even for an empty map: a layout is then present, though every key translates to the
    // empty string. The change handler is not called; that takes announceLayoutChange().
    hasLayout_ = true;
}

void RecordingEventServices::setNoLayout() {
    std::lock_guard lock(mutex_);
    layout_.clear();
    hasLayout_ = false;
}

std::map<std::uint16_t, RecordingEventServices::KeyTexts> RecordingEventServices::usLayout() {
    static constexpr struct {
        std::uint16_t code;
        char16_t plain, shifted;
    } keys[] = {
        {0, u'a', u'A'},   {1, u's', u'S'},  {2, u'd', u'D'},   {3, u'f', u'F'},  {4, u'h', u'H'},
        {5, u'g', u'G'},   {6, u'z', u'Z'},  {7, u'x', u'X'},   {8, u'c', u'C'},  {9, u'v', u'V'},
        {11, u'b', u'B'},  {12, u'q', u'Q'}, {13, u'w', u'W'},  {14, u'e', u'E'}, {15, u'r', u'R'},
        {16, u'y', u'Y'},  {17, u't', u'T'}, {18, u'1', u'!'},  {19, u'2', u'@'}, {20, u'3', u'#'},
        {21, u'4', u'$'},  {22, u'6', u'^'}, {23, u'5', u'%'},  {24, u'=', u'+'}, {25, u'9', u'('},
        {26, u'7', u'&'},  {27, u'-', u'_'}, {28, u'8', u'*'},  {29, u'0', u')'}, {30, u']', u'}'},
        {31, u'o', u'O'},  {32, u'u', u'U'}, {33, u'[', u'{'},  {34, u'i', u'I'}, {35, u'p', u'P'},
        {37, u'l', u'L'},  {38, u'j', u'J'}, {39, u'\'', u'"'}, {40, u'k', u'K'}, {41, u';', u':'},
        {42, u'\\', u'|'}, {43, u',', u'<'}, {44, u'/', u'?'},  {45, u'n', u'N'}, {46, u'm', u'M'},
        {47, u'.', u'>'},  {49, u' ', u' '}, {50, u'`', u'~'},
    };
    std::map<std::uint16_t, KeyTexts> layout;
    // Each unit becomes a string of length one, so code 0 maps to "a" and "A".
    for (const auto& k : keys) layout[k.code] = {std::u16string(1, k.plain), std::u16string(1, k.shifted)};
    // Return and Tab type control characters, as on a real layout; the table keeps them
    // like any other single unit, so a tab in a password is the Tab key.
    layout[36] = {u"\r", u"\r"};
    layout[48] = {u"\t", u"\t"};
    return layout;
}

void RecordingEventServices::announceLayoutChange() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = layoutChanged_;
    }
    // Does nothing when no handler is registered. The layout itself is not touched, so call
    // setLayout() first if the handler is to find new keys.
    if (handler) handler();
}

}  // namespace quorvel
