/*
 * Converts key text between UTF-8 and UTF-16, splits it into graphemes, composes it to NFC and
 * reduces shortcut text to one lower-case character. ICU works on UTF-16 here, so the text is
 * decoded first, handed to ICU in place and encoded back on return. When ICU fails, the functions
 * fall back to simpler results instead of reporting an error.
 */
#include "Quorvel_Companion/input/key_text.h"

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>

#include "kit/wire/utf8.h"

namespace quorvel::KeyText {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u16string utf16(std::string_view utf8Text) {
    std::u16string out;
    out.reserve(utf8Text.size());
    for (std::size_t i = 0; i < utf8Text.size();) {
        char32_t cp = Utf8::decode(utf8Text, i);
        if (cp >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair, ten bits in each half:
            // U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is the worst case, since a surrogate pair needs four bytes for two
    // units; the string therefore never has to grow.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            Utf8::append(out, cp);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Half a pair has no UTF-8 form, so a lone surrogate becomes U+FFFD.
            Utf8::append(out, kReplacement);
        } else {
            Utf8::append(out, unit);
        }
    }
    return out;
}

std::vector<std::string> characters(std::string_view utf8Text) {
    std::vector<std::string> result;
    if (utf8Text.empty()) return result;
    std::u16string units = utf16(utf8Text);
    // Room for every character up front (there are never more than code units): a
    // growing vector would move its short strings and leave their bytes, perhaps a
    // password's, in the freed block.
    result.reserve(units.size());
    UErrorCode status = U_ZERO_ERROR;
    // The iterator reads `units` in place; it keeps no copy of the text.
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(units.data()),
                                       static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status) || breaks == nullptr) {
        // Without break rules, fall back to one character per code point.
        for (std::size_t i = 0; i < utf8Text.size();) {
            std::size_t start = i;
            Utf8::decode(utf8Text, i);
            result.emplace_back(utf8Text.substr(start, i - start));
        }
        wipe(units);
        return result;
    }
    int32_t start = ubrk_first(breaks);
    for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
        // Boundaries are offsets in UTF-16 units, with the end exclusive, so a base letter and its
        // combining marks land in one string.
        result.push_back(utf8(std::u16string_view(units).substr(static_cast<std::size_t>(start),
                                                                static_cast<std::size_t>(end - start))));
    }
    ubrk_close(breaks);
    wipe(units);
    return result;
}

std::string composed(std::string_view utf8Text) {
    std::u16string units = utf16(utf8Text);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status) || nfc == nullptr) {
        wipe(units);
        return std::string(utf8Text);
    }
    const auto* source = reinterpret_cast<const UChar*>(units.data());
    const auto sourceLength = static_cast<int32_t>(units.size());
    int32_t length = unorm2_normalize(nfc, source, sourceLength, nullptr, 0, &status);
    std::u16string normalized(static_cast<std::size_t>(length > 0 ? length : 0), u'\0');
    // The first call only measures: with no room to write, it leaves an overflow error in the
    // status. ICU does nothing when handed a failed status, so it must be reset before the real
    // call.
    status = U_ZERO_ERROR;
    unorm2_normalize(nfc, source, sourceLength, reinterpret_cast<UChar*>(normalized.data()), length, &status);
    // The buffer holds exactly the measured length, with no room for a terminator; ICU reports
    // that as a warning, and the result is still complete.
    std::string result = U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING
                             ? std::string(utf8Text)
                             : utf8(normalized);
    wipe(units);
    wipe(normalized);
    return result;
}

std::string shortcutCharacter(std::string_view utf8Text) {
    std::u16string units = utf16(utf8Text);
    if (units.empty()) return {};
    const auto* source = reinterpret_cast<const UChar*>(units.data());
    const auto sourceLength = static_cast<int32_t>(units.size());
    UErrorCode status = U_ZERO_ERROR;
    // Lower-casing can change the length, so this too measures first and then converts.
    int32_t needed = u_strToLower(nullptr, 0, source, sourceLength, "", &status);
    std::u16string lower(static_cast<std::size_t>(needed > 0 ? needed : 0), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), needed, source, sourceLength, "", &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) lower = units;
    std::vector<std::string> chars = characters(utf8(lower));
    if (chars.empty()) return {};
    // Only the first grapheme counts: "AB" yields "a". Composing it lets e plus a combining acute
    // match a key listed as é. An empty result makes InputInjector::shortcut press nothing.
    return composed(chars.front());
}

}  // namespace quorvel::KeyText
