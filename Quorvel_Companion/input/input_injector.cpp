#include "Quorvel_Companion/input/input_injector.h"

#include <cassert>
#include <cmath>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include "Quorvel_Companion/input/key_text.h"
#include "kit/keys/mac_key.h"
#include "kit/log/log.h"

namespace quorvel {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Rounds to the nearest integer, halves away from zero; none when the value is not
// finite or does not fit the integer type.
template <class Int>
std::optional<Int> roundedToFit(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    double r = std::round(value);
    // The bounds are powers of two, exactly representable as doubles.
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double beyond = -lowest;
    if (r < lowest || r >= beyond) return std::nullopt;
    return static_cast<Int>(r);
}

bool isFinite(DisplayPoint p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

void realSleep(InputInjector::Seconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace

std::shared_ptr<InputInjector> InputInjector::create(std::shared_ptr<EventServices> services,
                                                     std::shared_ptr<Uptime> uptime, Sleeper sleeper,
                                                     UnlockTiming timing) {
    return std::make_shared<InputInjector>(Tag{}, std::move(services), std::move(uptime), std::move(sleeper),
                                           timing);
}

InputInjector::InputInjector(Tag, std::shared_ptr<EventServices> services, std::shared_ptr<Uptime> uptime,
                             Sleeper sleeper, UnlockTiming timing)
    : services_(std::move(services)),
      uptime_(uptime ? std::move(uptime) : Uptime::system()),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(realSleep)),
      timing_(timing) {}

void InputInjector::handle(InputEvent event) {
    if (auto* text = std::get_if<InputEvents::Text>(&event)) {
        const std::size_t bytes = text->text.size();
        std::size_t pending = pendingTextBytes_.load();
        do {
            if (pending + bytes > maxPendingTextBytes) {
                log(LogLevel::info, "input",
                    "refused a text event of " + std::to_string(bytes) + " bytes: " +
                        std::to_string(pending) + " are still waiting to be typed, and at most " +
                        std::to_string(maxPendingTextBytes) + " may wait");
                return;
            }
        } while (!pendingTextBytes_.compare_exchange_weak(pending, pending + bytes));
        queue_.async([self = shared_from_this(), text = std::move(text->text), bytes,
                      generation = textGeneration_.load()] {
            self->typeText(text, generation);
            self->pendingTextBytes_.fetch_sub(bytes);
        });
        return;
    }
    // At once: typing already queued stops before its next piece.
    if (std::holds_alternative<InputEvents::ReleaseAll>(event)) textGeneration_.fetch_add(1);
    queue_.async([self = shared_from_this(), event = std::move(event)] { self->apply(event); });
}

void InputInjector::finishAndReleaseAll() {
    queue_.async([self = shared_from_this()] { self->release(); });
}

void InputInjector::afterPendingInput(std::function<void()> work) {
    queue_.async(std::move(work));
}

InputInjector::CommandKey InputInjector::commandKeyFrom(const UserDefaults* defaults) {
    if (defaults == nullptr) return CommandKey::control;
    auto value = defaults->stringForKey("commandKey");
    return value && *value == "super" ? CommandKey::super : CommandKey::control;
}

void InputInjector::setCommandKey(CommandKey key) {
    commandKey_.store(key);
}

InputInjector::CommandKey InputInjector::commandKey() const {
    return commandKey_.load();
}

void InputInjector::setBounds(DisplayRect bounds) {
    std::lock_guard lock(boundsMutex_);
    bounds_ = bounds;
}

DisplayRect InputInjector::bounds() const {
    std::lock_guard lock(boundsMutex_);
    return bounds_;
}

void InputInjector::setLayout(Layout layout) {
    std::lock_guard lock(layoutMutex_);
    layout_.swap(layout);
}

InputInjector::Layout InputInjector::layout() const {
    std::lock_guard lock(layoutMutex_);
    return layout_;
}

void InputInjector::refreshLayout() {
    // One rebuild at a time: after two layout changes close together, the rebuild for
    // the first, partly read from the keymap before the second, must not land last.
    std::lock_guard lock(refreshMutex_);
    setLayout(buildLayoutTable(*services_));
}

void InputInjector::observeLayoutChanges() {
    std::weak_ptr<InputInjector> weak = weak_from_this();
    services_->setKeyboardLayoutChangedHandler([weak] {
        if (auto self = weak.lock()) self->refreshLayout();
    });
}

std::optional<InputInjector::LayoutEntry> InputInjector::lookUp(const std::string& character) const {
    std::lock_guard lock(layoutMutex_);
    auto found = layout_.find(character);
    if (found == layout_.end()) return std::nullopt;
    return found->second;
}

std::set<MouseButton> InputInjector::heldButtons() {
    assert(!queue_.isCurrent());
    return queue_.sync([this] { return heldButtons_; });
}

std::set<std::uint16_t> InputInjector::heldKeys() {
    assert(!queue_.isCurrent());
    return queue_.sync([this] { return heldKeys_; });
}

ModifierKeys InputInjector::modifierKeys(KeyModifiers modifiers, CommandKey command) {
    const bool commandHeld = modifiers.contains(KeyModifiers::command);
    ModifierKeys keys;
    keys.shift = modifiers.contains(KeyModifiers::shift);
    keys.alt = modifiers.contains(KeyModifiers::option);
    keys.control =
        modifiers.contains(KeyModifiers::control) || (commandHeld && command == CommandKey::control);
    keys.super = commandHeld && command == CommandKey::super;
    return keys;
}

// ---------------------------------------------------------------------------------
// Dispatch, on the queue.

void InputInjector::apply(const InputEvent& event) {
    assert(queue_.isCurrent());
    std::visit(Overloaded{
                   [&](const InputEvents::Move& e) { move(e.dx, e.dy); },
                   [&](const InputEvents::MoveTo& e) { moveTo(e.x, e.y); },
                   [&](const InputEvents::Button& e) { postButton(e.button, e.down); },
                   [&](const InputEvents::Click& e) {
                       postButton(e.button, true);
                       postButton(e.button, false);
                   },
                   [&](const InputEvents::Scroll& e) { scroll(e.dx, e.dy); },
                   [&](const InputEvents::Key& e) {
                       postKey(e.code, e.down, modifierKeys(e.modifiers, commandKey()));
                   },
                   [&](const InputEvents::KeyPress& e) {
                       ModifierKeys keys = modifierKeys(e.modifiers, commandKey());
                       postKey(e.code, true, keys);
                       postKey(e.code, false, keys);
                   },
                   [&](const InputEvents::Shortcut& e) { shortcut(e.character, e.modifiers); },
                   [&](const InputEvents::Text& e) { typeText(e.text); },
                   [&](const InputEvents::ReleaseAll&) { release(); },
               },
               event);
}

// ---------------------------------------------------------------------------------
// Pointer.

DisplayPoint InputInjector::referencePoint() {
    if (injectedPointer_ && uptime_->now() - injectedPointer_->time < pointerFreshness)
        return injectedPointer_->location;
    if (auto cursor = services_->cursorLocation(); cursor && isFinite(*cursor)) return *cursor;
    return {0, 0};
}

DisplayPoint InputInjector::clampToDisplays(DisplayPoint p) {
    DisplayRect all;
    for (const DisplayRect& display : services_->activeDisplayBounds()) all = all.united(display);
    if (all.isEmpty()) return p;
    return {std::min(std::max(p.x, all.minX()), all.maxX() - 1),
            std::min(std::max(p.y, all.minY()), all.maxY() - 1)};
}

void InputInjector::move(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    DisplayPoint r = referencePoint();
    DisplayPoint target{r.x + dx, r.y + dy};
    if (!isFinite(target)) return;
    postMove(clampToDisplays(target), {dx, dy});
}

void InputInjector::moveTo(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    DisplayRect shared = bounds();
    if (shared.isEmpty()) return;
    DisplayPoint target{shared.minX() + shared.width * x, shared.minY() + shared.height * y};
    if (!isFinite(target)) return;
    DisplayPoint location = clampToDisplays(target);
    DisplayPoint r = referencePoint();
    postMove(location, {target.x - r.x, target.y - r.y});
}

void InputInjector::postMove(DisplayPoint to, DisplayPoint delta) {
    auto deltaX = roundedToFit<std::int64_t>(delta.x);
    auto deltaY = roundedToFit<std::int64_t>(delta.y);
    if (!deltaX || !deltaY) return;  // a delta no event field can hold: dropped
    MouseEvent event;
    if (heldButtons_.contains(MouseButton::left)) {
        event.type = MouseEventType::leftMouseDragged;
        event.button = MouseButton::left;
    } else if (heldButtons_.contains(MouseButton::right)) {
        event.type = MouseEventType::rightMouseDragged;
        event.button = MouseButton::right;
    } else {
        event.type = MouseEventType::mouseMoved;
        event.button = MouseButton::left;
    }
    event.location = to;
    event.deltaX = *deltaX;
    event.deltaY = *deltaY;
    if (!services_->postMouseEvent(event)) return;
    injectedPointer_ = InjectedPointer{to, uptime_->now()};
}

void InputInjector::postButton(MouseButton button, bool down) {
    DisplayPoint p = referencePoint();
    double now = uptime_->now();
    if (down) {
        std::int64_t count = 1;
        if (lastClick_ && lastClick_->button == button &&
            services_->doubleClickInterval() > now - lastClick_->time) {
            double distance = std::hypot(lastClick_->location.x - p.x, lastClick_->location.y - p.y);
            count = distance < clickSlop ? lastClick_->count + 1 : 1;
        }
        lastClick_ = LastClick{now, p, button, count};
        heldButtons_.insert(button);
    } else {
        heldButtons_.erase(button);
    }
    MouseEvent event;
    if (button == MouseButton::left)
        event.type = down ? MouseEventType::leftMouseDown : MouseEventType::leftMouseUp;
    else
        event.type = down ? MouseEventType::rightMouseDown : MouseEventType::rightMouseUp;
    event.location = p;
    event.button = button;
    event.clickState = lastClick_ ? lastClick_->count : 1;
    if (!services_->postMouseEvent(event)) return;
    injectedPointer_ = InjectedPointer{p, now};
}

void InputInjector::scroll(double dx, double dy) {
    auto vertical = roundedToFit<std::int32_t>(dy);
    auto horizontal = roundedToFit<std::int32_t>(dx);
    if (!vertical || !horizontal) return;  // beyond what a wheel value holds: dropped
    services_->postScrollEvent(ScrollEvent{*vertical, *horizontal, 0});
}

void InputInjector::release() {
    std::set<MouseButton> buttons = heldButtons_;
    for (MouseButton button : buttons) postButton(button, false);
    std::set<std::uint16_t> keys = heldKeys_;
    for (std::uint16_t key : keys) {
        if (services_->postKeyboardEvent(KeyboardEvent{key, false, {}})) heldKeys_.erase(key);
    }
}

// ---------------------------------------------------------------------------------
// Keyboard.

void InputInjector::postKey(std::uint16_t keyCode, bool down, ModifierKeys modifiers) {
    if (!services_->postKeyboardEvent(KeyboardEvent{keyCode, down, modifiers})) return;
    if (down)
        heldKeys_.insert(keyCode);
    else
        heldKeys_.erase(keyCode);
}

void InputInjector::shortcut(const std::string& character, KeyModifiers modifiers) {
    std::string lowered = KeyText::shortcutCharacter(character);
    if (lowered.empty()) return;
    std::uint16_t keyCode = 0;
    if (auto entry = lookUp(lowered)) {
        keyCode = entry->keyCode;
        if (entry->needsShift) modifiers.insert(KeyModifiers::shift);
    } else {
        const auto& us = MacKey::usANSI();
        auto found = us.find(lowered);
        if (found == us.end()) return;
        keyCode = found->second;
    }
    ModifierKeys keys = modifierKeys(modifiers, commandKey());
    postKey(keyCode, true, keys);
    postKey(keyCode, false, keys);
}

void InputInjector::pressReturn() {
    postKey(MacKey::returnKey, true, {});
    postKey(MacKey::returnKey, false, {});
}

// The one place line breaks are handled: each line feed, carriage return or CR LF pair
// is one Return press between the pieces of text around it; the pieces go to the
// platform as text, in chunks of textChunkUnits.
void InputInjector::typeText(std::string_view text, std::optional<std::uint64_t> generation) {
    auto dropped = [&] { return generation && *generation != textGeneration_.load(); };
    std::size_t start = 0;
    while (start <= text.size()) {
        if (dropped()) return;
        std::size_t end = text.find_first_of("\r\n", start);
        std::string_view piece =
            text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
        std::u16string units = KeyText::utf16(piece);
        for (std::size_t offset = 0; offset < units.size(); offset += textChunkUnits) {
            if (dropped()) break;
            std::u16string chunk = units.substr(offset, textChunkUnits);
            services_->postText(chunk);
            KeyText::wipe(chunk);
        }
        // Text may be a secret's character: leave nothing of it behind.
        KeyText::wipe(units);
        if (end == std::string_view::npos) return;
        if (dropped()) return;
        pressReturn();
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

// ---------------------------------------------------------------------------------
// Layout table and media keys.

InputInjector::Layout InputInjector::buildLayoutTable(EventServices& services) {
    Layout table;
    if (!services.hasKeyboardLayout()) return table;
    for (bool shifted : {false, true}) {
        for (std::uint16_t code = 0; code < 128; ++code) {
            std::optional<std::u16string> units = services.translateKey(code, shifted);
            if (!units || units->size() != 1) continue;
            char16_t unit = units->front();
            if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // half a pair is no character
            std::string character = KeyText::utf8(*units);
            if (character.empty()) continue;
            table.try_emplace(std::move(character), LayoutEntry{code, shifted});
        }
    }
    return table;
}

void InputInjector::postMediaKey(EventServices& services, MediaKey key) {
    services.postMediaKey(key, true);
    services.postMediaKey(key, false);
}

// ---------------------------------------------------------------------------------
// Lock-screen unlock.

UnlockResult::Outcome InputInjector::unlock(std::string password, bool allowed) {
    assert(!queue_.isCurrent());
    struct Wiper {
        std::string& secret;
        ~Wiper() { KeyText::wipe(secret); }
    } wiper{password};

    if (!allowed) return UnlockResult::Outcome::notAllowed;
    if (!services_->canPostInput()) return UnlockResult::Outcome::noAccessibility;
    if (!services_->isScreenLocked()) return UnlockResult::Outcome::alreadyUnlocked;

    services_->declareUserActivity();  // wakes the display; a failure changes nothing
    sleeper_(timing_.settleDelay);
    // Whatever the outcome, characters the layout lacks do not stay bound to keys once
    // the request is over.
    struct Forget {
        InputInjector& injector;
        ~Forget() {
            injector.queue_.sync([this] { injector.services_->forgetTypedText(); });
        }
    } forget{*this};
    if (!typeSecret(password)) return UnlockResult::Outcome::alreadyUnlocked;
    for (int check = 0; check < timing_.checks; ++check) {
        sleeper_(timing_.checkInterval);
        if (!services_->isScreenLocked()) return UnlockResult::Outcome::unlocked;
    }
    return UnlockResult::Outcome::stillLocked;
}

void InputInjector::unlockAsync(std::string password, bool allowed,
                                std::function<void(UnlockResult::Outcome)> done) {
    auto self = shared_from_this();
    // The password moves into the task; `unlock` wipes it when it ends. A short one
    // was copied rather than moved: wipe what is left here.
    auto secret = std::make_shared<std::string>(std::move(password));
    KeyText::wipe(password);
    // One request at a time, on a queue of their own. Each blocks its thread for
    // seconds; run side by side as pool tasks, enough of them could hold every thread
    // of the shared pool while waiting for the input queue to do their typing, which
    // would then never run. A later request starts from the lock state an earlier one
    // left, and never types into a session the earlier one has just unlocked.
    unlockQueue_.async([self, secret, allowed, done = std::move(done)] {
        UnlockResult::Outcome outcome = self->unlock(std::move(*secret), allowed);
        KeyText::wipe(*secret);
        if (done) done(outcome);
    });
}

bool InputInjector::typeSecret(std::string& password) {
    assert(!queue_.isCurrent());
    std::promise<bool> finished;
    auto waited = finished.get_future();
    queue_.async([this, &password, &finished] { finished.set_value(typeSecretOnQueue(password)); });
    bool typed = waited.get();
    KeyText::wipe(password);
    return typed;
}

bool InputInjector::typeSecretOnQueue(std::string& password) {
    // The session may have been unlocked at the desk since the request came in: then
    // the focused window is no lock screen, and the password must not go there.
    if (!services_->isScreenLocked()) return false;
    std::vector<std::string> characters = KeyText::characters(password);
    struct WipeAll {
        std::vector<std::string>& characters;
        ~WipeAll() {
            for (std::string& c : characters) KeyText::wipe(c);
        }
    } wipeAll{characters};
    for (std::string& character : characters) {
        // Looked up as typed (no lower-casing), but in composed form: the layout's é
        // key types a decomposed é too.
        std::string spelling = KeyText::composed(character);
        std::optional<LayoutEntry> entry = lookUp(spelling);
        KeyText::wipe(spelling);
        if (entry) {
            ModifierKeys keys;
            keys.shift = entry->needsShift;
            postKey(entry->keyCode, true, keys);
            postKey(entry->keyCode, false, keys);
        } else {
            typeText(character);
        }
        KeyText::wipe(character);
        sleeper_(timing_.characterPause);
    }
    // And not sent with Return into a session unlocked while the password was typed.
    if (!services_->isScreenLocked()) return false;
    pressReturn();
    return true;
}

}  // namespace quorvel
