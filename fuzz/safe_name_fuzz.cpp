// Feeds arbitrary bytes to FileTransfer::safeName. The result must be a name that is
// safe to create in a folder: never empty, no "/", ":" or C0 control, at most 200
// characters, no leading "." and valid UTF-8.
#include "kit/wire/file_transfer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::size_t characterCount(const std::string& utf8) {
    static std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) std::abort();
        return made;
    }();
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    breaks->setText(text);
    std::size_t count = 0;
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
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
        if (c == '/' || c == ':' || c < 0x20) std::abort();
    }
    if (!isValidUtf8(name)) std::abort();
    if (characterCount(name) > quorvel::FileTransfer::maxNameCharacters) std::abort();
    return 0;
}
