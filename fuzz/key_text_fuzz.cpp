// Arbitrary bytes as the text of a shortcut, a typed text or a password: decoding,
// splitting into characters and lower-casing never crash, and the UTF-16 form of
// any input converts back to itself.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Quorvel_Companion/input/key_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::u16string units = quorvel::KeyText::utf16(text);
    std::string back = quorvel::KeyText::utf8(units);
    if (quorvel::KeyText::utf16(back) != units) std::abort();

    std::string joined;
    for (const std::string& character : quorvel::KeyText::characters(text)) {
        if (character.empty()) std::abort();
        joined += character;
    }
    // The characters of valid text put together give the text again.
    if (back == text && joined != text) std::abort();

    quorvel::KeyText::shortcutCharacter(text);
    quorvel::KeyText::wipe(text);
    if (!text.empty()) std::abort();
    return 0;
}
