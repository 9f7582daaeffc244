// Parsers of the X11 services that need no display: the XSETTINGS property format and
// the macOS-to-evdev key table.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>
#include <string>
#include <vector>

#include "kit/keys/mac_key.h"
#include "platform/linux/x11/evdev_key_map.h"
#include "platform/linux/x11/xsettings.h"

namespace quorvel {
namespace {

// Builds a _XSETTINGS_SETTINGS value.
class SettingsBlob {
public:
    explicit SettingsBlob(bool bigEndian = false) : big_(bigEndian) {
        bytes_ = {static_cast<unsigned char>(big_ ? 1 : 0), 0, 0, 0};
        card32(7);  // serial
        card32(0);  // count, patched by `data()`
    }
    SettingsBlob& integer(const std::string& name, std::uint32_t value) {
        header(0, name);
        card32(value);
        return add();
    }
    SettingsBlob& string(const std::string& name, const std::string& value) {
        header(1, name);
        card32(static_cast<std::uint32_t>(value.size()));
        text(value);
        return add();
    }
    SettingsBlob& color(const std::string& name) {
        header(2, name);
        for (int i = 0; i < 8; ++i) bytes_.push_back(0xFF);
        return add();
    }
    std::vector<unsigned char> data() const {
        auto copy = bytes_;
        std::uint32_t n = count_;
        for (int i = 0; i < 4; ++i)
            copy[8 + i] = static_cast<unsigned char>(big_ ? n >> (24 - 8 * i) : n >> (8 * i));
        return copy;
    }

private:
    void card(std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            int shift = big_ ? 8 * (size - 1 - i) : 8 * i;
            bytes_.push_back(static_cast<unsigned char>(v >> shift));
        }
    }
    void card32(std::uint32_t v) { card(v, 4); }
    void text(const std::string& t) {
        bytes_.insert(bytes_.end(), t.begin(), t.end());
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    void header(int type, const std::string& name) {
        bytes_.push_back(static_cast<unsigned char>(type));
        bytes_.push_back(0);
        card(static_cast<std::uint32_t>(name.size()), 2);
        text(name);
        card32(3);  // last-change serial
    }
    SettingsBlob& add() {
        ++count_;
        return *this;
    }
    bool big_;
    std::uint32_t count_ = 0;
    std::vector<unsigned char> bytes_;
};

std::optional<std::int32_t> parse(const std::vector<unsigned char>& d, std::string_view name) {
    return XSettings::integerSetting(d.data(), d.size(), name);
}

TEST(XSettings, FindsTheIntegerPastOtherSettingsInEitherByteOrder) {
    for (bool big : {false, true}) {
        auto blob = SettingsBlob(big)
                        .string("Net/ThemeName", "Adwaita")
                        .color("Gtk/Color")
                        .integer("Net/CursorBlinkTime", 1200)
                        .integer("Net/DoubleClickTime", 250)
                        .data();
        EXPECT_EQ(parse(blob, "Net/DoubleClickTime"), 250) << big;
        EXPECT_EQ(parse(blob, "Net/CursorBlinkTime"), 1200);
        EXPECT_FALSE(parse(blob, "Net/ThemeName"));  // a string, not an integer
        EXPECT_FALSE(parse(blob, "Net/Missing"));
    }
}

TEST(XSettings, MalformedDataGivesNone) {
    auto blob = SettingsBlob().string("Net/ThemeName", "Adwaita").integer("Net/DoubleClickTime", 250).data();
    // Every truncation of the data fails cleanly, up to the last byte of the value.
    for (std::size_t size = 0; size < blob.size(); ++size)
        EXPECT_FALSE(XSettings::integerSetting(blob.data(), size, "Net/DoubleClickTime")) << size;
    // A count larger than what follows, and an unknown type.
    auto lying = blob;
    lying[8] = 0xFF;
    EXPECT_EQ(parse(lying, "Net/DoubleClickTime"), 250);  // found before the data runs out
    EXPECT_FALSE(parse(lying, "Net/Other"));
    auto unknown = SettingsBlob().integer("A", 1).data();
    unknown[12] = 9;
    EXPECT_FALSE(parse(unknown, "A"));
    EXPECT_FALSE(XSettings::integerSetting(nullptr, 0, "A"));
}

TEST(EvdevKeyMap, EveryNamedMacKeyHasItsOwnKey) {
    struct Case {
        std::uint16_t mac;
        int evdev;
    } cases[] = {
        {MacKey::returnKey, KEY_ENTER},
        {MacKey::tab, KEY_TAB},
        {MacKey::space, KEY_SPACE},
        {MacKey::deleteKey, KEY_BACKSPACE},
        {MacKey::escape, KEY_ESC},
        {MacKey::command, KEY_LEFTMETA},
        {MacKey::rightCommand, KEY_RIGHTMETA},
        {MacKey::shift, KEY_LEFTSHIFT},
        {MacKey::option, KEY_LEFTALT},
        {MacKey::control, KEY_LEFTCTRL},
        {MacKey::forwardDelete, KEY_DELETE},
        {MacKey::home, KEY_HOME},
        {MacKey::end, KEY_END},
        {MacKey::pageUp, KEY_PAGEUP},
        {MacKey::pageDown, KEY_PAGEDOWN},
        {MacKey::leftArrow, KEY_LEFT},
        {MacKey::upArrow, KEY_UP},
        {0, KEY_A},
        {12, KEY_Q},
        {16, KEY_Y},
        {6, KEY_Z},
        {44, KEY_SLASH},
        {50, KEY_GRAVE},
    };
    for (const auto& c : cases) EXPECT_EQ(EvdevKeyMap::evdevCode(c.mac), c.evdev) << c.mac;
    for (std::size_t i = 0; i < MacKey::functionKeys.size(); ++i)
        EXPECT_EQ(EvdevKeyMap::evdevCode(MacKey::functionKeys[i]),
                  i < 10 ? KEY_F1 + int(i) : KEY_F11 + int(i - 10));

    // No two key codes share a key; every usANSI character has one.
    std::set<int> used;
    int mapped = 0;
    for (std::uint16_t mac = 0; mac < 200; ++mac) {
        if (auto code = EvdevKeyMap::evdevCode(mac)) {
            EXPECT_TRUE(used.insert(*code).second) << "mac " << mac;
            EXPECT_TRUE(EvdevKeyMap::hasMacKey(*code)) << "mac " << mac;
            ++mapped;
        }
    }
    for (const auto& [character, mac] : MacKey::usANSI())
        EXPECT_TRUE(EvdevKeyMap::evdevCode(mac)) << character;
    EXPECT_FALSE(EvdevKeyMap::evdevCode(52));
    EXPECT_FALSE(EvdevKeyMap::evdevCode(63));  // fn
    EXPECT_FALSE(EvdevKeyMap::evdevCode(128));
    // Keys no macOS key code lands on (where spare key codes may be bound).
    for (int evdev : {KEY_RESERVED, KEY_ZENKAKUHANKAKU, KEY_MACRO, -1, KEY_MAX + 1})
        EXPECT_FALSE(EvdevKeyMap::hasMacKey(evdev)) << evdev;
}

}  // namespace
}  // namespace quorvel
