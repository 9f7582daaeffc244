#include "Quorvel_Companion/input/input_injector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "Quorvel_Companion/input/key_text.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/fake/recording_event_services.h"

namespace quorvel {
namespace {

using namespace InputEvents;

constexpr ModifierKeys kControl{.control = true};
constexpr ModifierKeys kShiftControl{.shift = true, .control = true};

class InputInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        services->setDisplays({{0, 0, 1440, 900}});
        services->setCursorLocation(DisplayPoint{10, 20});
        services->setDoubleClickInterval(0.5);
    }

    // Performs the events and waits until the queue has done them.
    void perform(std::initializer_list<InputEvent> events) {
        for (const auto& e : events) injector->handle(e);
        injector->queue().sync([] {});
    }

    std::shared_ptr<RecordingEventServices> services = std::make_shared<RecordingEventServices>();
    std::shared_ptr<ManualUptime> clock = std::make_shared<ManualUptime>();
    std::vector<double> sleeps;
    std::shared_ptr<InputInjector> injector =
        InputInjector::create(services, clock, [this](InputInjector::Seconds s) {
            sleeps.push_back(s.count());
            clock->advance(s.count());
        });
};

// ---------------------------------------------------------------- pointer

TEST_F(InputInjectorTest, MoveToMapsFractionsOntoTheBoundsWithTheUnclampedDelta) {
    services->setDisplays({{0, 0, 1440, 900}});
    injector->setBounds({100, 0, 1000, 500});
    perform({MoveTo{0.5, 0.5}});
    auto events = services->mouseEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, MouseEventType::mouseMoved);
    EXPECT_EQ(events[0].location, (DisplayPoint{600, 250}));
    EXPECT_EQ(events[0].deltaX, 600 - 10);
    EXPECT_EQ(events[0].deltaY, 250 - 20);

    // Beyond the far edges: the location is clamped one point inside, the delta is not.
    services->clearEvents();
    perform({MoveTo{2.0, 1.0}});
    events = services->mouseEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].location, (DisplayPoint{1439, 500}));
    EXPECT_EQ(events[0].deltaX, 2100 - 600);
    EXPECT_EQ(events[0].deltaY, 500 - 250);
}

TEST_F(InputInjectorTest, MoveToIsIgnoredWhileBoundsAreEmpty) {
    perform({MoveTo{0.5, 0.5}});
    injector->setBounds({0, 0, 100, 0});
    perform({MoveTo{0.5, 0.5}});
    EXPECT_TRUE(services->events().empty());
}

TEST_F(InputInjectorTest, ClampKeepsOnePointInsideTheUnionOfAllDisplays) {
    injector->setBounds({0, 0, 1440, 900});
    perform({MoveTo{1, 1}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{1439, 899}));

    // Two displays of different sizes: the clamp is to their bounding rectangle, so a
    // point in the gap below the smaller one stays in the gap.
    services->setDisplays({{0, 0, 1440, 900}, {1440, 0, 800, 600}});
    injector->setBounds({1440, 0, 800, 600});
    perform({MoveTo{0.5, 1.2}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{1840, 720}));
    perform({Move{-5000, -5000}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{0, 0}));

    // Without any display the point is not clamped.
    services->setDisplays({});
    perform({Move{-10, -10}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{-10, -10}));
}

TEST_F(InputInjectorTest, MoveStartsFromTheRecordedPointerWhileItIsFresh) {
    perform({Move{5, 5}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{15, 25}));
    int reads = services->cursorReads();
    services->setCursorLocation(DisplayPoint{300, 300});  // the user moved the real mouse
    clock->advance(0.4);
    perform({Move{1, 1}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{16, 26}));
    EXPECT_EQ(services->cursorReads(), reads);  // not read back from the system

    clock->advance(0.6);
    perform({Move{1, 1}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{301, 301}));
    EXPECT_EQ(services->mouseEvents().back().deltaX, 1);

    // An unreadable cursor counts as (0, 0).
    clock->advance(1);
    services->setCursorLocation(std::nullopt);
    perform({Move{3, 4}});
    EXPECT_EQ(services->mouseEvents().back().location, (DisplayPoint{3, 4}));
}

TEST_F(InputInjectorTest, ClicksCountWithinTheIntervalAndSlop) {
    perform({Click{MouseButton::left}});
    clock->advance(0.2);
    perform({Click{MouseButton::left}});
    clock->advance(0.2);
    perform({Click{MouseButton::left}});
    auto events = services->mouseEvents();
    ASSERT_EQ(events.size(), 6u);
    std::vector<std::int64_t> states;
    for (const auto& e : events) states.push_back(e.clickState);
    EXPECT_EQ(states, (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(events[0].type, MouseEventType::leftMouseDown);
    EXPECT_EQ(events[1].type, MouseEventType::leftMouseUp);
    EXPECT_EQ(events[0].location, (DisplayPoint{10, 20}));

    // Past the interval the count starts again.
    clock->advance(0.6);
    perform({Click{MouseButton::left}});
    EXPECT_EQ(services->mouseEvents().back().clickState, 1);
}

TEST_F(InputInjectorTest, APressFarAwayOrOfAnotherButtonRestartsTheCount) {
    perform({Click{MouseButton::left}, Move{10, 0}, Click{MouseButton::left}});
    EXPECT_EQ(services->mouseEvents().back().clickState, 1);
    perform({Move{5, 0}, Click{MouseButton::left}});  // 5 points: within the slop
    EXPECT_EQ(services->mouseEvents().back().clickState, 2);

    services->clearEvents();
    perform({Button{MouseButton::left, true}, Button{MouseButton::right, true},
             Button{MouseButton::left, false}});
    auto events = services->mouseEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].clickState, 3);
    EXPECT_EQ(events[1].type, MouseEventType::rightMouseDown);
    EXPECT_EQ(events[1].button, MouseButton::right);
    EXPECT_EQ(events[1].clickState, 1);
    // A release carries the count of the most recent press, whatever its button.
    EXPECT_EQ(events[2].type, MouseEventType::leftMouseUp);
    EXPECT_EQ(events[2].clickState, 1);
}

TEST_F(InputInjectorTest, MovesWithAHeldButtonAreDrags) {
    perform({Button{MouseButton::left, true}, Move{1, 1}, Button{MouseButton::left, false}, Move{1, 1},
             Button{MouseButton::right, true}, Move{1, 1}, Button{MouseButton::right, false}});
    auto events = services->mouseEvents();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1].type, MouseEventType::leftMouseDragged);
    EXPECT_EQ(events[1].button, MouseButton::left);
    EXPECT_EQ(events[3].type, MouseEventType::mouseMoved);
    EXPECT_EQ(events[5].type, MouseEventType::rightMouseDragged);
    EXPECT_EQ(events[5].button, MouseButton::right);
    EXPECT_TRUE(injector->heldButtons().empty());
}

TEST_F(InputInjectorTest, ScrollRoundsHalvesAwayFromZero) {
    struct Case {
        double dx, dy;
        std::int32_t wheel1, wheel2;
    } cases[] = {{0, -3.5, -4, 0}, {2.5, 0, 0, 3}, {-2.5, 0.49, 0, -3}, {0, 40, 40, 0}};
    for (const auto& c : cases) {
        services->clearEvents();
        perform({Scroll{c.dx, c.dy}});
        auto scrolls = services->scrollEvents();
        ASSERT_EQ(scrolls.size(), 1u);
        EXPECT_EQ(scrolls[0], (ScrollEvent{c.wheel1, c.wheel2, 0})) << c.dx << "," << c.dy;
    }
    EXPECT_TRUE(services->mouseEvents().empty());  // a scroll does not move the pointer
}

TEST_F(InputInjectorTest, ValuesThatFitNoFieldAreDroppedAndLaterEventsStillWork) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    injector->setBounds({0, 0, 1440, 900});
    perform({Move{nan, 0}, Move{0, inf}, Move{1e300, 0}, MoveTo{nan, 0.5}, MoveTo{1e300, 0.5}, Scroll{0, 3e9},
             Scroll{nan, 0}, Scroll{-inf, 0}});
    EXPECT_TRUE(services->events().empty());
    injector->setBounds({nan, 0, 100, 100});
    perform({MoveTo{0.5, 0.5}});
    EXPECT_TRUE(services->events().empty());

    perform({Move{1, 1}, Scroll{0, 2147483647.0}});
    EXPECT_EQ(services->mouseEvents().size(), 1u);
    EXPECT_EQ(services->scrollEvents().at(0).wheel1, 2147483647);
}

TEST_F(InputInjectorTest, ReleaseAllReleasesHeldButtonsAndKeys) {
    perform({Button{MouseButton::left, true}, Key{0, true, KeyModifiers::shift}, Key{56, true, {}}});
    EXPECT_EQ(injector->heldButtons(), (std::set<MouseButton>{MouseButton::left}));
    EXPECT_EQ(injector->heldKeys(), (std::set<std::uint16_t>{0, 56}));
    services->clearEvents();
    clock->advance(5);  // the recorded pointer is stale: the release goes to the real cursor
    services->setCursorLocation(DisplayPoint{70, 80});
    injector->finishAndReleaseAll();
    injector->queue().sync([] {});
    auto events = services->events();
    ASSERT_EQ(events.size(), 3u);
    auto up = std::get<MouseEvent>(events[0]);
    EXPECT_EQ(up.type, MouseEventType::leftMouseUp);
    EXPECT_EQ(up.location, (DisplayPoint{70, 80}));
    EXPECT_EQ(std::get<KeyboardEvent>(events[1]), (KeyboardEvent{0, false, 0, {}}));
    EXPECT_EQ(std::get<KeyboardEvent>(events[2]), (KeyboardEvent{56, false, 0, {}}));
    EXPECT_TRUE(injector->heldButtons().empty());
    EXPECT_TRUE(injector->heldKeys().empty());
}

TEST_F(InputInjectorTest, AKeyThatCannotBeCreatedIsNotHeld) {
    services->setFailKeyboardEvents(true);
    perform({Key{4, true, {}}});
    EXPECT_TRUE(injector->heldKeys().empty());
    services->setFailKeyboardEvents(false);
    perform({Key{4, true, {}}});
    services->setFailKeyboardEvents(true);
    injector->finishAndReleaseAll();
    EXPECT_EQ(injector->heldKeys(), (std::set<std::uint16_t>{4}));  // kept for the next release
    perform({ReleaseAll{}});  // the phone's own releaseAll releases the same way
    EXPECT_EQ(injector->heldKeys(), (std::set<std::uint16_t>{4}));
    services->setFailKeyboardEvents(false);
    perform({ReleaseAll{}});
    EXPECT_TRUE(injector->heldKeys().empty());
}

// ---------------------------------------------------------------- keyboard

class KeyboardTest : public InputInjectorTest {
protected:
    void useUSLayout() {
        services->setLayout(RecordingEventServices::usLayout());
        injector->refreshLayout();
    }
    std::vector<KeyboardEvent> keys() { return services->keyboardEvents(); }
};

TEST_F(KeyboardTest, KeyEventsCarryTheFlagsAndTrackHeldKeys) {
    perform({Key{4, true, KeyModifiers{KeyModifiers::control, KeyModifiers::option}}});
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{4, true, {.control = true, .alt = true}}}));
    EXPECT_EQ(injector->heldKeys(), (std::set<std::uint16_t>{4}));
    perform({Key{4, false, {}}});
    EXPECT_TRUE(injector->heldKeys().empty());

    services->clearEvents();
    // Unnamed high bits have no effect; Command is Control.
    perform({KeyPress{48, KeyModifiers(std::uint8_t(9 | 0xF0))}});
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{48, true, kShiftControl}, {48, false, kShiftControl}}));
    EXPECT_TRUE(injector->heldKeys().empty());
}

TEST_F(KeyboardTest, ShortcutsUseTheLayoutThenUsANSI) {
    useUSLayout();
    struct Case {
        std::string character;
        KeyModifiers modifiers;
        std::uint16_t code;
        ModifierKeys held;
    } cases[] = {
        {"Q", KeyModifiers::command, 12, kControl},       // lower-cased: shift is not implied
        {"?", KeyModifiers::command, 44, kShiftControl},  // only the shifted layer has it
        {"c", KeyModifiers{KeyModifiers::command, KeyModifiers::shift}, 8, kShiftControl},
        {"1", {}, 18, {}},
    };
    for (const auto& c : cases) {
        services->clearEvents();
        perform({Shortcut{c.character, c.modifiers}});
        EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{c.code, true, c.held}, {c.code, false, c.held}}))
            << c.character;
    }
    EXPECT_TRUE(injector->heldKeys().empty());
}

TEST_F(KeyboardTest, WithAnEmptyLayoutShortcutsFallBackToUsANSI) {
    perform({Shortcut{"a", KeyModifiers::command}});
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{0, true, kControl}, {0, false, kControl}}));
    services->clearEvents();
    perform(
        {Shortcut{"?", KeyModifiers::command}, Shortcut{"", KeyModifiers::command}, Shortcut{"\u00E9", {}}});
    EXPECT_TRUE(keys().empty());
}

TEST_F(KeyboardTest, ShortcutLowerCasesBeyondASCII) {
    auto layout = RecordingEventServices::usLayout();
    layout[19] = {u"\u00E9", u"2"};  // a French-like key for é
    services->setLayout(layout);
    injector->refreshLayout();
    perform({Shortcut{"\u00C9", KeyModifiers::control}});
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{19, true, kControl}, {19, false, kControl}}));
}

TEST_F(KeyboardTest, TextGoesOutInChunksOfTwentyUnits) {
    std::string text(43, 'x');
    text += "\U0001F600";  // 45 units; the pair sits in the last chunk
    perform({Text{text}});
    auto texts = services->textEvents();
    std::vector<std::size_t> sizes;
    for (const auto& t : texts) sizes.push_back(t.units.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(texts.back().units, u"xxx\U0001F600");
    EXPECT_TRUE(keys().empty());

    // Boundaries fall every 20 units even inside a surrogate pair.
    services->clearEvents();
    perform({Text{std::string(19, 'y') + "\U0001F600"}});
    texts = services->textEvents();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].units.size(), 20u);
    EXPECT_EQ(texts[0].units.back(), char16_t(0xD83D));
    EXPECT_EQ(texts[1].units, std::u16string(1, char16_t(0xDE00)));
    EXPECT_TRUE(injector->heldKeys().empty());
}

// Line breaks are handled here and nowhere else: a line feed, a carriage return and a
// CR LF pair are each one Return press (no modifiers) between the pieces of text.
TEST_F(KeyboardTest, LineBreaksBecomeReturnBetweenPieces) {
    const PostedEvent returnDown = KeyboardEvent{36, true, {}}, returnUp = KeyboardEvent{36, false, {}};
    auto text = [](std::u16string units) -> PostedEvent { return TextEvent{std::move(units)}; };
    struct Case {
        std::string text;
        std::vector<PostedEvent> expected;
    } cases[] = {
        {"ab\ncd", {text(u"ab"), returnDown, returnUp, text(u"cd")}},
        {"\n", {returnDown, returnUp}},
        {"a\n\nb", {text(u"a"), returnDown, returnUp, returnDown, returnUp, text(u"b")}},
        {"a\r\nb", {text(u"a"), returnDown, returnUp, text(u"b")}},
        {"a\rb", {text(u"a"), returnDown, returnUp, text(u"b")}},
        {"\r\n\r", {returnDown, returnUp, returnDown, returnUp}},
        {"a\tb", {text(u"a\tb")}},
        {"", {}},
    };
    for (const auto& c : cases) {
        services->clearEvents();
        perform({Text{c.text}});
        EXPECT_EQ(services->events(), c.expected) << testing::PrintToString(c.text);
    }
}

TEST_F(KeyboardTest, CommandIsControlOrSuperAsTheUserChose) {
    EXPECT_EQ(injector->commandKey(), InputInjector::CommandKey::control);
    MemoryUserDefaults defaults;
    EXPECT_EQ(InputInjector::commandKeyFrom(nullptr), InputInjector::CommandKey::control);
    EXPECT_EQ(InputInjector::commandKeyFrom(&defaults), InputInjector::CommandKey::control);
    defaults.setString("commandKey", "super");
    EXPECT_EQ(InputInjector::commandKeyFrom(&defaults), InputInjector::CommandKey::super);
    defaults.setString("commandKey", "Super");
    EXPECT_EQ(InputInjector::commandKeyFrom(&defaults), InputInjector::CommandKey::control);

    injector->setCommandKey(InputInjector::CommandKey::super);
    useUSLayout();
    perform({KeyPress{8, KeyModifiers::command},
             Shortcut{"v", KeyModifiers{KeyModifiers::command, KeyModifiers::control}},
             Key{0, true, KeyModifiers::option}});
    const ModifierKeys super{.super = true}, both{.control = true, .super = true}, alt{.alt = true};
    EXPECT_EQ(keys(),
              (std::vector<KeyboardEvent>{
                  {8, true, super}, {8, false, super}, {9, true, both}, {9, false, both}, {0, true, alt}}));
}

TEST_F(KeyboardTest, LayoutTableOrder) {
    std::map<std::uint16_t, RecordingEventServices::KeyTexts> layout = {
        {3, {u"x", u"X"}},
        {5, {u"\u00B4", u"`"}},  // typed unshifted on 5, and shifted on 7 below
        {6, {u"", u"Q"}},        // a dead key unshifted
        {7, {u"q", u"\u00B4"}},
        {9, {u"x", u"ab"}},  // x again: the lower code wins; "ab" is two units and skipped
        {10, {std::u16string(1, char16_t(0xD800)), u"z"}},
    };
    services->setLayout(layout);
    auto table = InputInjector::buildLayoutTable(*services);
    using E = InputInjector::LayoutEntry;
    EXPECT_EQ(table.at("x"), (E{3, false}));
    EXPECT_EQ(table.at("X"), (E{3, true}));
    EXPECT_EQ(table.at("\u00B4"), (E{5, false}));  // the unshifted entry wins
    EXPECT_EQ(table.at("Q"), (E{6, true}));
    EXPECT_EQ(table.at("q"), (E{7, false}));
    EXPECT_EQ(table.at("z"), (E{10, true}));
    EXPECT_EQ(table.size(), 7u);  // x X ´ ` Q q z

    services->setNoLayout();
    EXPECT_TRUE(InputInjector::buildLayoutTable(*services).empty());
}

TEST_F(KeyboardTest, LayoutIsRebuiltWhenThePlatformAnnouncesAChange) {
    injector->observeLayoutChanges();
    EXPECT_TRUE(injector->layout().empty());
    services->setLayout(RecordingEventServices::usLayout());
    services->announceLayoutChange();
    EXPECT_EQ(injector->layout().at("?"), (InputInjector::LayoutEntry{44, true}));
    EXPECT_EQ(injector->layout().at("a"), (InputInjector::LayoutEntry{0, false}));

    // The handler holds the injector weakly.
    std::weak_ptr<InputInjector> weak = injector;
    injector.reset();
    EXPECT_TRUE(weak.expired());
    services->announceLayoutChange();
}

// Layout translation that a test can hold at one key, to interleave two rebuilds.
class GatedLayoutServices final : public EventServices {
public:
    explicit GatedLayoutServices(std::shared_ptr<RecordingEventServices> inner) : inner_(std::move(inner)) {}
    std::function<void(std::uint16_t)> beforeTranslate;

    bool postMouseEvent(const MouseEvent& e) override { return inner_->postMouseEvent(e); }
    bool postScrollEvent(const ScrollEvent& e) override { return inner_->postScrollEvent(e); }
    bool postKeyboardEvent(const KeyboardEvent& e) override { return inner_->postKeyboardEvent(e); }
    bool postText(std::u16string_view units) override { return inner_->postText(units); }
    bool postMediaKey(MediaKey key, bool down) override { return inner_->postMediaKey(key, down); }
    void forgetTypedText() override { inner_->forgetTypedText(); }
    std::optional<DisplayPoint> cursorLocation() override { return inner_->cursorLocation(); }
    std::vector<DisplayRect> activeDisplayBounds() override { return inner_->activeDisplayBounds(); }
    double doubleClickInterval() override { return inner_->doubleClickInterval(); }
    bool hasKeyboardLayout() override { return inner_->hasKeyboardLayout(); }
    std::optional<std::u16string> translateKey(std::uint16_t keyCode, bool shift) override {
        if (beforeTranslate) beforeTranslate(keyCode);
        return inner_->translateKey(keyCode, shift);
    }
    void setKeyboardLayoutChangedHandler(std::function<void()> h) override {
        inner_->setKeyboardLayoutChangedHandler(std::move(h));
    }
    bool canPostInput() override { return inner_->canPostInput(); }
    bool isScreenLocked() override { return inner_->isScreenLocked(); }
    bool declareUserActivity() override { return inner_->declareUserActivity(); }

private:
    std::shared_ptr<RecordingEventServices> inner_;
};

// Two layout changes in quick succession: the rebuild for the first, still reading keys
// when the second change comes, must not store its table after the second one's.
TEST_F(KeyboardTest, TheLastLayoutChangeWinsWhenRebuildsOverlap) {
    auto layout = RecordingEventServices::usLayout();  // 6 is z, 16 is y
    services->setLayout(layout);
    auto gated = std::make_shared<GatedLayoutServices>(services);
    auto rebuilt = InputInjector::create(gated, clock);

    std::atomic<bool> held{false};
    std::promise<void> firstHeld, secondDone;
    auto secondDoneFuture = secondDone.get_future().share();
    gated->beforeTranslate = [&](std::uint16_t code) {
        if (code != 10 || held.exchange(true)) return;
        firstHeld.set_value();
        // Held until the second rebuild has finished (or, if it cannot finish first,
        // for a moment only).
        secondDoneFuture.wait_for(std::chrono::milliseconds(50));
    };
    std::thread first([&] { rebuilt->refreshLayout(); });
    firstHeld.get_future().wait();

    std::swap(layout[6], layout[16]);  // a German-like layout: 6 is y, 16 is z
    services->setLayout(layout);
    std::thread second([&] {
        rebuilt->refreshLayout();
        secondDone.set_value();
    });
    first.join();
    second.join();
    EXPECT_EQ(rebuilt->layout().at("z"), (InputInjector::LayoutEntry{16, false}));
    EXPECT_EQ(rebuilt->layout().at("y"), (InputInjector::LayoutEntry{6, false}));
}

TEST_F(KeyboardTest, MediaKeysPostAPressAndARelease) {
    InputInjector::postMediaKey(*services, MediaKey::mute);
    EXPECT_EQ(services->mediaKeyEvents(),
              (std::vector<MediaKeyEvent>{{MediaKey::mute, true}, {MediaKey::mute, false}}));
    EXPECT_EQ(static_cast<int>(MediaKey::mute), 7);  // the protocol's key type

    services->clearEvents();
    InputInjector::postMediaKey(*services, MediaKey::previousTrack);
    EXPECT_EQ(services->mediaKeyEvents().at(1), (MediaKeyEvent{MediaKey::previousTrack, false}));

    // A half that cannot be made is skipped; the other still goes.
    services->clearEvents();
    services->setFailMediaKeys(true);
    InputInjector::postMediaKey(*services, MediaKey::playPause);
    EXPECT_TRUE(services->mediaKeyEvents().empty());
}

// The cap holds for all text waiting at once, not one event: each text event that would
// take the waiting text beyond it is refused whole (later ones that fit still go), what
// comes after it is performed, and typed text no longer counts.
TEST_F(KeyboardTest, TextBeyondTheCapOfAllWaitingTextIsRefusedWhole) {
    constexpr std::size_t cap = InputInjector::maxPendingTextBytes;
    perform({Text{std::string(cap + 1, 'x')}, KeyPress{0, {}}});
    EXPECT_TRUE(services->textEvents().empty());
    EXPECT_EQ(keys().size(), 2u);

    // Handed in while the queue is busy, so all of them wait together.
    injector->queue().sync([&] {
        injector->handle(Text{std::string(cap - 10, 'a')});
        EXPECT_EQ(injector->pendingTextBytes(), cap - 10);
        injector->handle(Text{std::string(11, 'b')});  // one byte too many: refused
        injector->handle(Text{std::string(10, 'c')});  // exactly fills the cap
        injector->handle(Text{"d"});
        EXPECT_EQ(injector->pendingTextBytes(), cap);
    });
    injector->queue().sync([] {});
    std::u16string typed;
    for (const auto& t : services->textEvents()) typed += t.units;
    EXPECT_EQ(typed, std::u16string(cap - 10, u'a') + std::u16string(10, u'c'));
    EXPECT_EQ(injector->pendingTextBytes(), 0u);

    services->clearEvents();
    perform({Text{std::string(cap, 'x')}});
    EXPECT_EQ(services->textEvents().size(), cap / InputInjector::textChunkUnits + 1);
}

// When the phone's stay ends, what it sent is still typed, text and keys alike, and only
// then is everything it held released. The phone's own releaseAll instead drops the rest
// of the text being typed and every text event handed in before it; text handed in
// after it is typed.
TEST_F(KeyboardTest, TheEndOfAStayFinishesTypingButThePhonesReleaseAllDropsIt) {
    const std::string longText(200, 'a');
    for (bool phoneReleases : {false, true}) {
        SCOPED_TRACE(phoneReleases ? "the phone's releaseAll" : "the end of the stay");
        services->clearEvents();
        std::atomic<bool> released{false};
        services->setOnPost([&](const PostedEvent& e) {
            if (!std::holds_alternative<TextEvent>(e) || released.exchange(true)) return;
            // While the first piece of text is typed.
            if (phoneReleases)
                injector->handle(ReleaseAll{});
            else
                injector->finishAndReleaseAll();
        });
        // All of them are handed over while the queue is held, so the release comes
        // after every one of them.
        injector->queue().sync([&] {
            for (const InputEvent& e : {InputEvent{Key{56, true, {}}}, InputEvent{Text{longText}},
                                        InputEvent{Text{"later"}}, InputEvent{Key{4, true, {}}}})
                injector->handle(e);
        });
        // Once the events ran, the release (handed in while they ran) is queued; then
        // it has run too.
        injector->queue().sync([] {});
        injector->queue().sync([] {});
        services->setOnPost({});
        std::u16string typed;
        for (const auto& t : services->textEvents()) typed += t.units;
        const auto events = services->events();
        if (phoneReleases) {
            EXPECT_EQ(typed, std::u16string(20, u'a'));
        } else {
            EXPECT_EQ(typed, std::u16string(200, u'a') + u"later");
            // The release came last: the key pressed after the text, then both released.
            ASSERT_GE(events.size(), 3u);
            EXPECT_EQ(events[events.size() - 3], PostedEvent(KeyboardEvent{4, true, {}}));
        }
        EXPECT_TRUE(injector->heldKeys().empty());
        EXPECT_EQ(events.back(), PostedEvent(KeyboardEvent{56, false, {}}));
        EXPECT_EQ(injector->pendingTextBytes(), 0u);
        perform({Text{"next"}});
        EXPECT_EQ(services->textEvents().back(), (TextEvent{u"next"}));
    }
}

// Work queued behind the input runs once every event handed in before it was performed.
TEST_F(KeyboardTest, WorkAfterPendingInputSeesAllOfItTyped) {
    std::promise<std::size_t> seen;
    injector->queue().sync([&] {
        injector->handle(Text{std::string(100, 'a')});
        injector->handle(KeyPress{4, {}});
        injector->afterPendingInput([&] { seen.set_value(services->events().size()); });
    });
    EXPECT_EQ(seen.get_future().get(), 5u + 2u);  // five pieces of text, a press and a release
}

// ---------------------------------------------------------------- unlock

class UnlockTest : public KeyboardTest {
protected:
    // Each posted event and each sleep, in the order they happened.
    std::vector<std::string> timeline;
    void SetUp() override {
        KeyboardTest::SetUp();
        useUSLayout();
        services->setOnPost([this](const PostedEvent& e) {
            std::string entry;
            if (auto* k = std::get_if<KeyboardEvent>(&e)) {
                entry = std::string(k->down ? "down " : "up ") + std::to_string(k->keyCode);
                if (k->modifiers.shift) entry += " shift";
                if (k->modifiers != ModifierKeys{.shift = k->modifiers.shift}) entry += " other modifiers";
            } else if (auto* t = std::get_if<TextEvent>(&e)) {
                entry = "text " + KeyText::utf8(t->units);
            } else {
                return;
            }
            std::lock_guard lock(timelineMutex);
            timeline.push_back(entry);
        });
        injector = InputInjector::create(services, clock, [this](InputInjector::Seconds s) {
            {
                std::lock_guard lock(timelineMutex);
                timeline.push_back("sleep " + std::to_string(int(std::lround(s.count() * 1000))));
            }
            clock->advance(s.count());
        });
        injector->refreshLayout();
    }
    // Locked until `unlockAfter` checks have been made (never when negative).
    void lockedUntilCheck(int unlockAfter) {
        services->setScreenLockedFunction([this, unlockAfter] {
            ++checks;
            return unlockAfter < 0 || checks <= unlockAfter;
        });
    }
    std::mutex timelineMutex;
    std::atomic<int> checks{0};
};

TEST_F(UnlockTest, ChecksComeInOrderAndNothingHappensWhenOneFails) {
    services->setCanPostInput(false);
    services->setScreenLocked(false);
    EXPECT_EQ(injector->unlock("secret", false), UnlockResult::Outcome::notAllowed);
    EXPECT_EQ(injector->unlock("secret", true), UnlockResult::Outcome::noAccessibility);
    services->setCanPostInput(true);
    EXPECT_EQ(injector->unlock("secret", true), UnlockResult::Outcome::alreadyUnlocked);
    EXPECT_TRUE(services->events().empty());
    EXPECT_EQ(services->userActivityCount(), 0);
    EXPECT_TRUE(timeline.empty());
}

TEST_F(UnlockTest, TypesKeysWithShiftWherePossibleThenReturn) {
    // Locked at the first check, before the first character, before Return and at the
    // first check after.
    lockedUntilCheck(4);
    EXPECT_EQ(injector->unlock("aA1!", true), UnlockResult::Outcome::unlocked);
    EXPECT_EQ(services->userActivityCount(), 1);
    EXPECT_EQ(timeline, (std::vector<std::string>{
                            "sleep 700",
                            "down 0",
                            "up 0",
                            "sleep 12",
                            "down 0 shift",
                            "up 0 shift",
                            "sleep 12",
                            "down 18",
                            "up 18",
                            "sleep 12",
                            "down 18 shift",
                            "up 18 shift",
                            "sleep 12",
                            "down 36",
                            "up 36",
                            "sleep 250",
                            "sleep 250",
                        }));
    EXPECT_TRUE(injector->heldKeys().empty());
    EXPECT_EQ(services->forgetTypedTextCount(), 1);
}

TEST_F(UnlockTest, CharactersOffTheLayoutAndLineFeedsGoThroughText) {
    lockedUntilCheck(3);
    EXPECT_EQ(injector->unlock("\u2713a\nb", true), UnlockResult::Outcome::unlocked);
    EXPECT_EQ(timeline, (std::vector<std::string>{
                            "sleep 700",
                            "text \u2713",
                            "sleep 12",
                            "down 0",
                            "up 0",
                            "sleep 12",
                            "down 36",
                            "up 36",
                            "sleep 12",  // the line feed
                            "down 11",
                            "up 11",
                            "sleep 12",
                            "down 36",
                            "up 36",
                            "sleep 250",
                        }));
}

// A character is found on the layout however it is spelled: a decomposed é (e and a
// combining acute) is the é key, not Unicode text that would type two code points.
TEST_F(UnlockTest, ACharacterSpelledDecomposedIsTypedWithItsKey) {
    auto layout = RecordingEventServices::usLayout();
    layout[19] = {u"\u00E9", u"2"};  // a French-like key for é
    services->setLayout(layout);
    injector->refreshLayout();
    services->setScreenLocked(true);
    std::string password = "e\u0301\u00E9";
    EXPECT_TRUE(injector->typeSecret(password));
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{19, true, 0, {}},
                                                  {19, false, 0, {}},
                                                  {19, true, 0, {}},
                                                  {19, false, 0, {}},
                                                  {36, true, 0, {}},
                                                  {36, false, 0, {}}}));
}

// A user who unlocks at the desk while the request waits for the display to wake gets
// no password typed into the focused window; one who unlocks while it is typed gets no
// Return after it.
TEST_F(UnlockTest, AnUnlockAtTheDeskMeanwhileStopsTheTyping) {
    lockedUntilCheck(1);  // unlocked after the first check, during the settle delay
    EXPECT_EQ(injector->unlock("secret", true), UnlockResult::Outcome::alreadyUnlocked);
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(timeline, (std::vector<std::string>{"sleep 700"}));

    checks = 0;
    timeline.clear();
    lockedUntilCheck(2);  // unlocked while the characters are typed
    EXPECT_EQ(injector->unlock("ab", true), UnlockResult::Outcome::alreadyUnlocked);
    EXPECT_EQ(timeline, (std::vector<std::string>{"sleep 700", "down 0", "up 0", "sleep 12", "down 11",
                                                  "up 11", "sleep 12"}));
    // What the layout lacks does not stay bound to keys once the request is over.
    EXPECT_EQ(services->forgetTypedTextCount(), 2);
}

TEST_F(UnlockTest, AnEmptyPasswordPressesOnlyReturn) {
    lockedUntilCheck(3);
    EXPECT_EQ(injector->unlock("", true), UnlockResult::Outcome::unlocked);
    EXPECT_EQ(keys(), (std::vector<KeyboardEvent>{{36, true, 0, {}}, {36, false, 0, {}}}));
}

TEST_F(UnlockTest, StillLockedAfterTwentyChecks) {
    lockedUntilCheck(-1);
    double start = clock->now();
    EXPECT_EQ(injector->unlock("ab", true), UnlockResult::Outcome::stillLocked);
    // The first check, one before the first character and one before Return, twenty after.
    EXPECT_EQ(checks.load(), 23);
    EXPECT_NEAR(clock->now() - start, 0.7 + 2 * 0.012 + 20 * 0.25, 1e-9);
    EXPECT_EQ(services->forgetTypedTextCount(), 1);
}

TEST_F(UnlockTest, EventsArrivingDuringTheTypingWaitBehindIt) {
    lockedUntilCheck(3);
    bool sent = false;
    injector = InputInjector::create(services, clock, [&](InputInjector::Seconds s) {
        // During the first character pause (on the input queue), the phone clicks.
        if (!sent && s.count() < 0.1) {
            sent = true;
            injector->handle(Click{MouseButton::left});
        }
        clock->advance(s.count());
    });
    injector->refreshLayout();
    EXPECT_EQ(injector->unlock("ab", true), UnlockResult::Outcome::unlocked);
    injector->queue().sync([] {});
    auto events = services->events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(std::get<KeyboardEvent>(events[5]), (KeyboardEvent{36, false, 0, {}}));
    EXPECT_EQ(std::get<MouseEvent>(events[6]).type, MouseEventType::leftMouseDown);
}

TEST_F(UnlockTest, TypeSecretWipesThePassword) {
    std::string password = "correct horse battery staple, long enough for the heap";
    const std::size_t length = password.size();
    services->setScreenLocked(true);
    injector->typeSecret(password);
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(keys().size(), 2 * length + 2);
}

TEST_F(UnlockTest, UnlockAsyncReportsTheOutcome) {
    lockedUntilCheck(3);
    std::promise<UnlockResult::Outcome> outcome;
    injector->unlockAsync("x", true, [&](UnlockResult::Outcome o) { outcome.set_value(o); });
    EXPECT_EQ(outcome.get_future().get(), UnlockResult::Outcome::unlocked);
}

// More requests at once than the shared pool has threads: had each its own pool thread,
// all of them could be waiting for the input queue to type, leaving it no thread to
// run on. The settle sleeper holds each request until as many have arrived as the pool
// has threads (briefly: once it has had to give up waiting, it waits no more).
TEST_F(UnlockTest, ManyRequestsAtOnceStillAllComplete) {
    const int poolThreads = int(std::max(4u, std::thread::hardware_concurrency()));
    const int requests = poolThreads + 2;
    std::atomic<int> settling{0};
    std::atomic<bool> gaveUp{false};
    injector = InputInjector::create(services, clock, [&](InputInjector::Seconds s) {
        if (s.count() > 0.5 && !gaveUp) {
            ++settling;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (settling.load() < poolThreads && !gaveUp) {
                if (std::chrono::steady_clock::now() > until) gaveUp = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        clock->advance(s.count());
    });
    injector->refreshLayout();
    services->setScreenLocked(true);
    std::atomic<int> finished{0};
    std::promise<void> all;
    for (int i = 0; i < requests; ++i) {
        injector->unlockAsync("pw", true, [&](UnlockResult::Outcome o) {
            EXPECT_EQ(o, UnlockResult::Outcome::stillLocked);
            if (++finished == requests) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << finished.load() << " of " << requests << " finished";
}

// The one test that really sleeps: the default sleeper waits the settle delay and the
// check interval on the monotonic clock.
TEST(UnlockTiming, TheDefaultSleeperReallyWaits) {
    auto services = std::make_shared<RecordingEventServices>();
    std::atomic<int> checks{0};
    services->setScreenLockedFunction([&] { return ++checks <= 4; });
    auto injector = InputInjector::create(services);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(injector->unlock("ab", true), UnlockResult::Outcome::unlocked);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 0.7 + 2 * 0.012 + 0.25);
}

}  // namespace
}  // namespace quorvel
