// The parser of the X11 services that needs no display: the XSETTINGS property format.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/linux/x11/xsettings.h"

namespace quorvel {
namespace {

// Builds a _XSETTINGS_SETTINGS value.
class SettingsBlob {
public:
    // The fixed header is 12 bytes: a byte-order flag (1 for big-endian) with three bytes of
    // padding, the serial at offset 4 and the count at offset 8. The first setting therefore
    // starts at offset 12, and the tests below patch bytes by these offsets.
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
    // The value is four 16-bit channels, 8 bytes in all, so the blob stays 4-byte aligned without
    // padding.
    SettingsBlob& color(const std::string& name) {
        header(2, name);
        for (int i = 0; i < 8; ++i) bytes_.push_back(0xFF);
        return add();
    }
    // Patches the count into a copy, in the blob's own byte order, so the builder itself keeps its
    // zero placeholder and can still be extended.
    std::vector<unsigned char> data() const {
        auto copy = bytes_;
        std::uint32_t n = count_;
        for (int i = 0; i < 4; ++i)
            copy[8 + i] = static_cast<unsigned char>(big_ ? n >> (24 - 8 * i) : n >> (8 * i));
        return copy;
    }

private:
    // Appends the low `size` bytes of `v`: 1200 (0x04B0) in two bytes is 04 B0 big-endian and B0
    // 04 little-endian.
    void card(std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            int shift = big_ ? 8 * (size - 1 - i) : 8 * i;
            bytes_.push_back(static_cast<unsigned char>(v >> shift));
        }
    }
    void card32(std::uint32_t v) { card(v, 4); }
    // Padding is worked out from the length of the whole blob, which is right only because text
    // always starts at a multiple of 4. The 13 characters of "Net/ThemeName" get three zero bytes;
    // the length written before them stays 13.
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
    // Must run once per setting, since `data()` takes its count from here.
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
    // The integer goes last, so its value fills bytes 76 to 79 of the 80 and any shorter size cuts
    // into it or drops it.
    auto blob = SettingsBlob().string("Net/ThemeName", "Adwaita").integer("Net/DoubleClickTime", 250).data();
    // Every truncation of the data fails cleanly, up to the last byte of the value.
    for (std::size_t size = 0; size < blob.size(); ++size)
        EXPECT_FALSE(XSettings::integerSetting(blob.data(), size, "Net/DoubleClickTime")) << size;
    // A count larger than what follows, and an unknown type.
    auto lying = blob;
    // Low byte of the little-endian count: 2 settings become 255.
    lying[8] = 0xFF;
    EXPECT_EQ(parse(lying, "Net/DoubleClickTime"), 250);  // found before the data runs out
    // An absent name makes the parser walk past both real settings, to where the promised third
    // one has no bytes.
    EXPECT_FALSE(parse(lying, "Net/Other"));
    auto unknown = SettingsBlob().integer("A", 1).data();
    // Offset 12 is the type byte of the first setting.
    unknown[12] = 9;
    EXPECT_FALSE(parse(unknown, "A"));
    EXPECT_FALSE(XSettings::integerSetting(nullptr, 0, "A"));
}

}  // namespace
}  // namespace quorvel
