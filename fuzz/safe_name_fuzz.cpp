// Feeds arbitrary bytes to FileTransfer::safeName. The result must be a name that is
// safe to create in a folder: never empty, no "/" or C0 control, no character that is
// ":", at most 200 characters, no leading "." and valid UTF-8.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kit/wire/file_transfer.h"

namespace {

// The characters (extended grapheme clusters) of a UTF-8 string.
std::vector<icu::UnicodeString> characters(const std::string& utf8) {
    static std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) std::abort();
        return made;
    }();
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    breaks->setText(text);
    std::vector<icu::UnicodeString> out;
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        out.emplace_back(text, start, end - start);
    }
    return out;
}

bool isValidUtf8(const std::string& s) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(s);
    std::string back;
    text.toUTF8String(back);
    return back == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string name = quorvel::FileTransfer::safeName(input);
    if (name.empty()) std::abort();
    if (name.front() == '.') std::abort();
    for (const unsigned char c : name) {
        if (c == '/' || c < 0x20) std::abort();
    }
    if (!isValidUtf8(name)) std::abort();
    const auto chars = characters(name);
    if (chars.size() > quorvel::FileTransfer::maxNameCharacters) std::abort();
    for (const auto& c : chars) {
        if (c == icu::UnicodeString(u':')) std::abort();
    }
    return 0;
}
