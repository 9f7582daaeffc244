// The injector driving a real X server (the Xvfb of scripts/test-env) through XTEST.
// These tests move the one pointer, press keys, switch the keyboard layout and define
// monitors, so they run alone (the _serial_itest suffix).

// These come before Xlib, whose macros (None, KeyPress, ...) break them.
// clang-format off
#include <gtest/gtest.h>

#include "Quorvel_Companion/input/input_injector.h"
#include "platform/fake/memory_user_defaults.h"
#include "platform/linux/input/evdev_key_map.h"
#include "platform/linux/x11/x11_event_services.h"
#include "platform/linux/display_id.h"
#include "platform/linux/x11/x11_monitors.h"
#include "tests/support/services.h"
#include "tests/support/x11_test_window.h"
// clang-format on

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

// Xlib's KeyPress event type is a macro that would swallow InputEvents::KeyPress.
constexpr int kXKeyPress = KeyPress;
#undef KeyPress

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace quorvel {
namespace {

using namespace InputEvents;
using namespace std::chrono_literals;

bool hasDisplay() {
    return std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0';
}

// Retries `condition` for up to two seconds: the server handles the injector's
// connection and the test's own in no fixed order.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void setLayout(const char* layout) {
    std::string command = std::string("setxkbmap ") + layout;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_SERVICE(hasDisplay(), "an X display");
        // A server still busy with the previous test may refuse a connection for a moment.
        ASSERT_TRUE(eventually([&] { return (display = XOpenDisplay(nullptr)) != nullptr; }));
        root = DefaultRootWindow(display);
        services = X11EventServices::open();
        ASSERT_NE(services, nullptr);
        ASSERT_TRUE(services->canPostInput());
        injector = InputInjector::create(services);
        injector->refreshLayout();
        primary = services->activeDisplayBounds().front();
        injector->setBounds(primary);
    }

    void TearDown() override {
        if (injector) {
            injector->finishAndReleaseAll();
            injector->queue().sync([] {});
        }
        injector.reset();
        services.reset();
        window.reset();
        if (display) XCloseDisplay(display);
    }

    void perform(std::initializer_list<InputEvent> events) {
        for (const auto& e : events) injector->handle(e);
        injector->queue().sync([] {});
    }

    DisplayPoint pointer() {
        Window r, c;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {double(rx), double(ry)};
    }

    unsigned int pointerMask() {
        Window r, c;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(display, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
        return mask;
    }

    int keysDown() {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        int down = 0;
        for (char k : keys)
            for (int bit = 0; bit < 8; ++bit) down += (k >> bit) & 1;
        return down;
    }

    // A window at (100, 100), 800 x 600, with the keyboard focus.
    void openWindow() {
        window =
            std::make_unique<test::FocusedWindow>(display, 100, 100, 800, 600,
                                                  ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                                                      KeyPressMask | KeyReleaseMask | ExposureMask);
        // Park the pointer inside the window and forget the setup's events.
        injector->setBounds(primary);
        perform({MoveTo{500.0 / primary.width, 400.0 / primary.height}});
        ASSERT_TRUE(eventually([&] { return pointer() == DisplayPoint{500, 400}; }));
        drain();
    }

    std::vector<XEvent> events;
    // Collects the window's events until `condition` holds for the collected list.
    bool collectUntil(const std::function<bool(const std::vector<XEvent>&)>& condition) {
        return eventually([&] {
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                events.push_back(e);
            }
            return condition(events);
        });
    }
    void drain() {
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent e;
            XNextEvent(display, &e);
        }
        events.clear();
    }
    static int count(const std::vector<XEvent>& list, int type) {
        int n = 0;
        for (const auto& e : list) n += e.type == type;
        return n;
    }
    std::vector<XEvent> only(int type) {
        std::vector<XEvent> result;
        for (const auto& e : events)
            if (e.type == type) result.push_back(e);
        return result;
    }

    // The character a key press typed, read through the current keyboard mapping.
    std::u32string typed(const std::vector<XEvent>& presses) {
        std::u32string text;
        for (const XEvent& e : presses)
            if (char32_t cp = test::pressedCharacter(display, e.xkey)) text.push_back(cp);
        return text;
    }

    MemoryUserDefaults defaults;
    Display* display = nullptr;
    Window root = None;
    std::unique_ptr<test::FocusedWindow> window;
    std::shared_ptr<X11EventServices> services;
    std::shared_ptr<InputInjector> injector;
    DisplayRect primary;
};

TEST_F(X11InputTest, PointerGoesWhereMoveAndMoveToSay) {
    perform({MoveTo{0.25, 0.5}});
    DisplayPoint expected{primary.x + primary.width * 0.25, primary.y + primary.height * 0.5};
    EXPECT_TRUE(eventually([&] { return pointer() == expected; })) << pointer().x << "," << pointer().y;
    EXPECT_EQ(services->cursorLocation(), expected);

    perform({Move{10, -5}});
    expected = {expected.x + 10, expected.y - 5};
    EXPECT_TRUE(eventually([&] { return pointer() == expected; }));

    // Stale recorded position: the move starts from where the pointer really is.
    XWarpPointer(display, None, root, 0, 0, 0, 0, 300, 200);
    XSync(display, False);
    std::this_thread::sleep_for(600ms);
    perform({Move{1, 1}});
    EXPECT_TRUE(eventually([&] { return pointer() == DisplayPoint{301, 201}; }));

    // The far corner clamps one pixel inside.
    perform({MoveTo{5, 5}});
    EXPECT_TRUE(eventually([&] {
        return pointer() == DisplayPoint{primary.maxX() - 1, primary.maxY() - 1};
    }));
}

TEST_F(X11InputTest, WindowReceivesClicksAndADrag) {
    openWindow();
    perform({Click{MouseButton::left}, Click{MouseButton::right}});
    ASSERT_TRUE(collectUntil([](const auto& list) { return count(list, ButtonRelease) >= 2; }));
    auto presses = only(ButtonPress);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].xbutton.button, 1u);
    EXPECT_EQ(presses[0].xbutton.x, 400);  // window coordinates of (500, 400)
    EXPECT_EQ(presses[0].xbutton.y, 300);
    EXPECT_EQ(presses[1].xbutton.button, 3u);

    drain();
    perform({Button{MouseButton::left, true}, Move{20, 0}, Move{20, 10}, Button{MouseButton::left, false}});
    ASSERT_TRUE(collectUntil([](const auto& list) { return count(list, ButtonRelease) >= 1; }));
    // The motions between press and release carry the held button.
    std::vector<XEvent> motions;
    bool pressed = false;
    for (const auto& e : events) {
        if (e.type == ButtonPress) pressed = true;
        if (e.type == ButtonRelease) break;
        if (pressed && e.type == MotionNotify) motions.push_back(e);
    }
    ASSERT_FALSE(motions.empty());
    for (const auto& m : motions) EXPECT_TRUE(m.xmotion.state & Button1Mask);
    EXPECT_EQ(motions.back().xmotion.x, 440);
    EXPECT_EQ(motions.back().xmotion.y, 310);
    auto release = only(ButtonRelease).front();
    EXPECT_EQ(release.xbutton.x, 440);
    EXPECT_EQ(pointerMask() & (Button1Mask | Button3Mask), 0u);
}

TEST_F(X11InputTest, KeysCarryExactlyTheRequestedModifiers) {
    setLayout("us");
    openWindow();
    constexpr unsigned int kControlled = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    struct Case {
        KeyModifiers modifiers;
        unsigned int state;
    } cases[] = {
        {{}, 0},
        {KeyModifiers::shift, ShiftMask},
        {KeyModifiers::command, ControlMask},  // command is Control by default
        {KeyModifiers{KeyModifiers::command, KeyModifiers::shift}, ControlMask | ShiftMask},
        {KeyModifiers::option, Mod1Mask},
        {KeyModifiers{KeyModifiers::control, KeyModifiers::option}, ControlMask | Mod1Mask},
    };
    for (const auto& c : cases) {
        drain();
        perform({KeyPress{0, c.modifiers}});  // the A key
        ASSERT_TRUE(collectUntil([](const auto& list) {
            for (const auto& e : list)
                if (e.type == KeyRelease && e.xkey.keycode == 38) return true;
            return false;
        }));
        bool seen = false;
        for (const auto& e : only(kXKeyPress)) {
            if (e.xkey.keycode != 38) continue;
            seen = true;
            EXPECT_EQ(e.xkey.state & kControlled, c.state) << "modifiers " << int(c.modifiers.rawValue);
        }
        EXPECT_TRUE(seen);
        EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));
    }

    // The phone holding Shift itself: a key without the shift flag goes out unshifted,
    // and Shift is down again afterwards.
    drain();
    perform({Key{56, true, {}}, KeyPress{0, {}}});
    ASSERT_TRUE(collectUntil([](const auto& list) {
        for (const auto& e : list)
            if (e.type == KeyRelease && e.xkey.keycode == 38) return true;
        return false;
    }));
    for (const auto& e : only(kXKeyPress))
        if (e.xkey.keycode == 38) {
            EXPECT_EQ(e.xkey.state & ShiftMask, 0u);
        }
    EXPECT_TRUE(eventually([&] { return keysDown() == 1; }));  // Shift_L
    perform({Key{56, false, {}}});
    EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));
}

TEST_F(X11InputTest, CommandKeySettingSuperMapsCommandToSuper) {
    defaults.setString("commandKey", "super");
    injector->setCommandKey(InputInjector::commandKeyFrom(&defaults));
    openWindow();
    perform({KeyPress{8, KeyModifiers::command}});  // Command-C
    ASSERT_TRUE(collectUntil([](const auto& list) { return count(list, KeyRelease) >= 2; }));
    for (const auto& e : only(kXKeyPress))
        if (e.xkey.keycode == 54) {
            EXPECT_EQ(e.xkey.state & (ControlMask | Mod4Mask), unsigned(Mod4Mask));
        }
    EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));
}

TEST_F(X11InputTest, TypedTextArrivesAsTheRightCharacters) {
    setLayout("us");
    services->activeDisplayBounds();
    openWindow();
    const std::string text = "Grüße ✓ 東京";
    perform({Text{text}});
    const std::u32string expected = U"Grüße ✓ 東京";
    ASSERT_TRUE(collectUntil([&](const auto&) { return typed(only(kXKeyPress)).size() >= expected.size(); }))
        << "typed so far: " << typed(only(kXKeyPress)).size();
    EXPECT_EQ(typed(only(kXKeyPress)), expected);
    EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));

    // A line feed becomes Return.
    drain();
    perform({Text{"a\nb"}});
    ASSERT_TRUE(collectUntil([&](const auto&) { return typed(only(kXKeyPress)).size() >= 3; }));
    EXPECT_EQ(typed(only(kXKeyPress)), U"a\rb");
}

// Far more distinct characters than the keymap has blank key codes, typed at once: a
// spare is bound to a new character only once its last press can have been read, so
// the window reads every one of them as it was sent.
TEST_F(X11InputTest, TwoHundredDistinctMissingCharactersArriveIntact) {
    setLayout("us");
    openWindow();
    std::u32string expected;
    for (char32_t cp = 0x6771; expected.size() < 200; ++cp) expected.push_back(cp);  // CJK ideographs
    std::u16string units;
    for (char32_t cp : expected) units.push_back(static_cast<char16_t>(cp));
    std::string text;
    for (char32_t cp : expected) {  // to UTF-8: all three-byte sequences
        text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    injector->handle(Text{text});
    // The window reads its events as they come, translating each press at once.
    std::u32string typedText;
    ASSERT_TRUE(eventually(
        [&] {
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (e.type == kXKeyPress)
                    if (char32_t cp = test::pressedCharacter(display, e.xkey)) typedText.push_back(cp);
            }
            return typedText.size() >= expected.size();
        },
        60s))
        << typedText.size() << " of " << expected.size();
    EXPECT_EQ(typedText, expected);
    injector->queue().sync([] {});
    EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));
}

// After a password, nothing it needed stays bound to a spare key code.
TEST_F(X11InputTest, ForgettingTypedTextUnbindsTheSpareKeyCodes) {
    setLayout("us");
    openWindow();
    auto blankKeyCodes = [&] {
        int first = 0, last = 0, perCode = 0;
        XDisplayKeycodes(display, &first, &last);
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perCode);
        int blank = 0;
        for (int code = 0; code <= last - first; ++code) {
            bool none = true;
            for (int i = 0; i < perCode; ++i) none = none && syms[code * perCode + i] == NoSymbol;
            blank += none;
        }
        XFree(syms);
        return blank;
    };
    const int before = blankKeyCodes();
    perform({Text{"\u2713\u6771"}});
    // Typing only sends the bindings; the server takes them in its own time.
    EXPECT_TRUE(eventually([&] { return blankKeyCodes() == before - 2; })) << blankKeyCodes();
    // Forgetting returns once they are gone.
    services->forgetTypedText();
    EXPECT_EQ(blankKeyCodes(), before);
}

// Characters the layout lacks, more than a few, bound to spare key codes: no key the
// phone can press changes what it types (so the layout table and its change
// announcements never see them), on a fresh server too, where the first injected key
// makes the server announce a new keyboard.
TEST_F(X11InputTest, SpareKeyCodesAreNoLayoutChange) {
    setLayout("us");
    std::this_thread::sleep_for(300ms);  // let the switch's own notifications pass
    // Read from the server each time (Xlib's own copy of the keymap lags behind).
    auto macKeySymbols = [&] {
        int first = 0, last = 0, perCode = 0;
        XDisplayKeycodes(display, &first, &last);
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perCode);
        std::vector<KeySym> reached;
        for (std::uint16_t mac = 0; mac < 128; ++mac) {
            auto evdev = EvdevKeyMap::evdevCode(mac);
            int code = evdev ? *evdev + EvdevKeyMap::kXkbOffset : 0;
            if (code < first || code > last) continue;
            reached.insert(reached.end(), syms + (code - first) * perCode,
                           syms + (code - first + 1) * perCode);
        }
        XFree(syms);
        return reached;
    };
    const std::vector<KeySym> before = macKeySymbols();
    std::atomic<int> announced{0};
    services->setKeyboardLayoutChangedHandler([&] { ++announced; });
    std::string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 10; ++cp) {  // CJK ideographs, three UTF-8 bytes
        text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    perform({Text{"\u2713" + text}});
    services->cursorLocation();  // a round trip: the bindings have reached the server
    EXPECT_EQ(macKeySymbols(), before);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(announced.load(), 0);
    services->setKeyboardLayoutChangedHandler({});
}

TEST_F(X11InputTest, LayoutTableFollowsTheKeyboardLayout) {
    injector->observeLayoutChanges();
    setLayout("us");
    using E = InputInjector::LayoutEntry;
    auto entry = [&](const std::string& c) -> std::optional<E> {
        auto table = injector->layout();
        auto found = table.find(c);
        if (found == table.end()) return std::nullopt;
        return found->second;
    };
    ASSERT_TRUE(eventually([&] { return entry("z") == E{6, false}; }, 5000ms));
    EXPECT_EQ(entry("y"), (E{16, false}));
    EXPECT_EQ(entry("?"), (E{44, true}));
    EXPECT_EQ(entry("Q"), (E{12, true}));
    EXPECT_EQ(entry("1"), (E{18, false}));

    setLayout("de");
    EXPECT_TRUE(eventually([&] { return entry("z") == E{16, false}; }, 5000ms));
    EXPECT_EQ(entry("y"), (E{6, false}));
    EXPECT_EQ(entry("?"), (E{27, true}));        // shift + ß
    EXPECT_EQ(entry("\u00DF"), (E{27, false}));  // ß
    EXPECT_EQ(entry("\u00FC"), (E{33, false}));  // ü

    setLayout("us");
    EXPECT_TRUE(eventually([&] { return entry("z") == E{6, false}; }, 5000ms));
}

TEST_F(X11InputTest, ReleaseAllLeavesNothingHeld) {
    openWindow();
    perform({Button{MouseButton::left, true}, Button{MouseButton::right, true}, Key{56, true, {}},
             Key{0, true, KeyModifiers::control}, Key{58, true, {}}});
    EXPECT_TRUE(eventually(
        [&] { return (pointerMask() & (Button1Mask | Button3Mask)) == (Button1Mask | Button3Mask); }));
    EXPECT_TRUE(eventually([&] { return keysDown() == 3; }));
    injector->finishAndReleaseAll();
    injector->queue().sync([] {});
    EXPECT_TRUE(injector->heldButtons().empty());
    EXPECT_TRUE(injector->heldKeys().empty());
    EXPECT_TRUE(eventually([&] { return (pointerMask() & (Button1Mask | Button2Mask | Button3Mask)) == 0; }));
    EXPECT_TRUE(eventually([&] { return keysDown() == 0; }));
}

TEST_F(X11InputTest, ScrollBecomesWheelClicks) {
    openWindow();
    // 120 pixels up: two clicks of 50 and 20 carried; 30 more make the third.
    perform({Scroll{0, 120}, Scroll{0, 30}, Scroll{-60, 0}});
    ASSERT_TRUE(collectUntil([](const auto& list) { return count(list, ButtonRelease) >= 4; }));
    std::vector<unsigned int> buttons;
    for (const auto& e : only(ButtonPress)) buttons.push_back(e.xbutton.button);
    EXPECT_EQ(buttons, (std::vector<unsigned int>{4, 4, 4, 7}));
}

TEST_F(X11InputTest, MediaKeysPressTheirKeysyms) {
    openWindow();
    InputInjector::postMediaKey(*services, MediaKey::mute);
    InputInjector::postMediaKey(*services, MediaKey::playPause);
    ASSERT_TRUE(collectUntil([](const auto& list) { return count(list, KeyRelease) >= 2; }));
    std::vector<KeySym> syms;
    for (const auto& e : only(kXKeyPress))
        syms.push_back(XkbKeycodeToKeysym(display, static_cast<KeyCode>(e.xkey.keycode), 0, 0));
    EXPECT_EQ(syms, (std::vector<KeySym>{0x1008FF12 /* XF86AudioMute */, 0x1008FF14 /* XF86AudioPlay */}));
}

// Monitors defined on a helper connection that is closed with RetainPermanent, so
// they outlive it like real ones; deleted again when the test ends.
class TwoMonitors {
public:
    explicit TwoMonitors(std::vector<std::pair<std::string, XRRMonitorInfo>> monitors) {
        Display* helper = XOpenDisplay(nullptr);
        Window root = DefaultRootWindow(helper);
        for (auto& [name, info] : monitors) {
            info.name = XInternAtom(helper, name.c_str(), False);
            info.noutput = 0;
            info.outputs = nullptr;
            XRRSetMonitor(helper, root, &info);
            names.push_back(name);
        }
        XSetCloseDownMode(helper, RetainPermanent);
        XCloseDisplay(helper);
    }
    ~TwoMonitors() {
        Display* helper = XOpenDisplay(nullptr);
        for (const auto& name : names)
            XRRDeleteMonitor(helper, DefaultRootWindow(helper), XInternAtom(helper, name.c_str(), False));
        XSync(helper, False);
        XCloseDisplay(helper);
    }
    std::vector<std::string> names;
};

XRRMonitorInfo monitor(int x, int y, int width, int height, bool primary) {
    XRRMonitorInfo info{};
    info.x = x, info.y = y, info.width = width, info.height = height;
    info.mwidth = width / 4, info.mheight = height / 4;
    info.primary = primary;
    info.automatic = False;
    return info;
}

TEST_F(X11InputTest, TwoMonitorsSideBySideClampAndMap) {
    // The right monitor is the primary one and shorter: global display space starts at
    // its top-left corner, and the left monitor lies at negative x.
    TwoMonitors monitors({{"QUORVEL-LEFT", monitor(0, 0, 1920, 1080, false)},
                          {"QUORVEL-RIGHT", monitor(1920, 0, 1920, 720, true)}});
    auto listed = x11::listMonitors(display);
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].outputName, "QUORVEL-RIGHT");
    EXPECT_TRUE(listed[0].primary);
    EXPECT_EQ(listed[0].x, 1920);
    EXPECT_NE(displayIdFor("QUORVEL-LEFT"), displayIdFor("QUORVEL-RIGHT"));

    auto bounds = services->activeDisplayBounds();
    ASSERT_GE(bounds.size(), 2u);
    EXPECT_EQ(bounds[0], (DisplayRect{0, 0, 1920, 720}));
    bool hasLeft = false;
    for (const auto& b : bounds) hasLeft = hasLeft || b == DisplayRect{-1920, 0, 1920, 1080};
    EXPECT_TRUE(hasLeft);

    // Sharing the left monitor: its centre is root (960, 540).
    injector->setBounds({-1920, 0, 1920, 1080});
    perform({MoveTo{0.5, 0.5}});
    EXPECT_TRUE(eventually([&] { return pointer() == DisplayPoint{960, 540}; })) << pointer().x;
    EXPECT_EQ(services->cursorLocation(), (DisplayPoint{-960, 540}));

    // Sharing the right one: below its bottom edge lies the gap beside the taller left
    // monitor, which the clamp to all displays allows.
    injector->setBounds(bounds[0]);
    perform({MoveTo{0.5, 1.25}});
    EXPECT_TRUE(eventually([&] {
        return pointer() == DisplayPoint{2880, 900};
    })) << pointer().x
        << "," << pointer().y;
    perform({MoveTo{2, 2}});
    EXPECT_TRUE(eventually([&] {
        return pointer() == DisplayPoint{3839, 1079};
    })) << pointer().x
        << "," << pointer().y;
    perform({MoveTo{-5, -5}});
    EXPECT_TRUE(eventually([&] { return pointer() == DisplayPoint{0, 0}; }));
}

// A settings manager publishing Net/DoubleClickTime through XSETTINGS.
TEST_F(X11InputTest, DoubleClickIntervalComesFromXSettings) {
    EXPECT_DOUBLE_EQ(services->doubleClickInterval(), 0.4);

    Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    std::string name = "Net/DoubleClickTime";
    std::vector<unsigned char> data = {0, 0, 0, 0, 1, 0,
                                       0, 0, 1, 0, 0, 0};  // LSB first, serial 1, one setting
    data.insert(data.end(), {0, 0, static_cast<unsigned char>(name.size()), 0});
    data.insert(data.end(), name.begin(), name.end());
    while (data.size() % 4) data.push_back(0);
    data.insert(data.end(), {0, 0, 0, 0});              // last change
    data.insert(data.end(), {0xFA, 0x00, 0x00, 0x00});  // 250 ms
    XChangeProperty(display, owner, XInternAtom(display, "_XSETTINGS_SETTINGS", False),
                    XInternAtom(display, "_XSETTINGS_SETTINGS", False), 8, PropModeReplace, data.data(),
                    static_cast<int>(data.size()));
    XSetSelectionOwner(display, XInternAtom(display, "_XSETTINGS_S0", False), owner, CurrentTime);
    XSync(display, False);

    auto fresh = X11EventServices::open();
    ASSERT_NE(fresh, nullptr);
    EXPECT_DOUBLE_EQ(fresh->doubleClickInterval(), 0.25);
    XDestroyWindow(display, owner);
    XSync(display, False);
}

}  // namespace
}  // namespace quorvel
