/*
 * Looks up one integer in the settings block that a desktop's settings manager publishes on its
 * window. readInteger finds that window through the selection owner, fetches the property and
 * hands the raw bytes to integerSetting. That walks the records in order with a Reader, which
 * checks each length before it touches the bytes. Records have no index and vary in size, so even
 * unwanted ones must be parsed to reach the next.
 */
#include "platform/linux/x11/xsettings.h"

#include <X11/Xatom.h>

#include <string>

namespace quorvel::XSettings {

namespace {

// A cursor over borrowed bytes. offset_ never passes size_, so size_ - offset_ cannot wrap around,
// and comparing against it avoids the overflow that offset_ + n could have.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size, bool bigEndian)
        : data_(data), size_(size), bigEndian_(bigEndian) {}

    bool skip(std::size_t n) {
        if (n > size_ - offset_) return false;
        offset_ += n;
        return true;
    }
    std::optional<std::uint32_t> card(std::size_t bytes) {
        if (bytes > size_ - offset_) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Takes the most significant byte first in either order: little-endian bytes 2C 01 are
            // read as 01, then 2C, giving 0x012C, or 300.
            std::size_t index = bigEndian_ ? i : bytes - 1 - i;
            value = (value << 8) | data_[offset_ + index];
        }
        offset_ += bytes;
        return value;
    }
    std::optional<std::string_view> text(std::size_t length) {
        if (length > size_ - offset_) return std::nullopt;
        std::string_view result(reinterpret_cast<const char*>(data_ + offset_), length);
        offset_ += length;
        // Strings are padded to a multiple of 4: length 5 skips 3 bytes, length 8 skips none.
        // Missing padding fails the read as missing text does.
        if (!skip((4 - length % 4) % 4)) return std::nullopt;
        return result;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    bool bigEndian_;
};

}  // namespace

std::optional<std::int32_t> integerSetting(const unsigned char* data, std::size_t size,
                                           std::string_view name) {
    // The fixed header takes 12 bytes: 4 for byte order and padding, 4 for the serial and 4 for
    // the count.
    if (data == nullptr || size < 12) return std::nullopt;
    Reader reader(data, size, data[0] == 1 /* MSBFirst */);
    if (!reader.skip(4) || !reader.card(4)) return std::nullopt;  // byte order, serial
    auto count = reader.card(4);
    if (!count) return std::nullopt;
    // A huge count cannot keep this running: every record uses up at least 8 bytes, so the reader
    // runs out first.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto type = reader.card(1);
        if (!type || !reader.skip(1)) return std::nullopt;
        auto nameLength = reader.card(2);
        if (!nameLength) return std::nullopt;
        auto settingName = reader.text(*nameLength);
        if (!settingName || !reader.card(4)) return std::nullopt;  // last-change serial
        switch (*type) {
            case 0: {  // integer
                auto value = reader.card(4);
                if (!value) return std::nullopt;
                // The first match wins, and damage in later records goes unnoticed.
                if (*settingName == name) return static_cast<std::int32_t>(*value);
                break;
            }
            case 1: {  // string
                auto length = reader.card(4);
                if (!length || !reader.text(*length)) return std::nullopt;
                break;
            }
            case 2:  // colour: four 16-bit channels
                if (!reader.skip(8)) return std::nullopt;
                break;
            default:
                // The size of an unknown type is unknown too, so the next record cannot be found.
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> readInteger(Display* display, std::string_view name) {
    std::string selectionName = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    Atom selection = XInternAtom(display, selectionName.c_str(), False);
    Window owner = XGetSelectionOwner(display, selection);
    if (owner == None) return std::nullopt;
    Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The owner may vanish between the two requests; a BadWindow then only fails the read.
    int status = XGetWindowProperty(display, owner, property, 0, 65536, False, AnyPropertyType, &actualType,
                                    &actualFormat, &count, &remaining, &data);
    std::optional<std::int32_t> result;
    // Only with format 8 is count a number of bytes, as the parser expects.
    if (status == Success && data != nullptr && actualFormat == 8) result = integerSetting(data, count, name);
    if (data != nullptr) XFree(data);
    return result;
}

}  // namespace quorvel::XSettings
