#include "Quorvel_Companion/files/saved_name.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kit/wire/file_transfer.h"

namespace quorvel::SavedName {
namespace {

constexpr UChar32 zeroWidthJoiner = 0x200D;
constexpr UChar32 blackFlag = 0x1F3F4;  // starts a subdivision flag's tag sequence

bool looksLikeSlash(UChar32 c) {
    switch (c) {
        case 0x1735:  // PHILIPPINE SINGLE PUNCTUATION
        case 0x2044:  // FRACTION SLASH
        case 0x2215:  // DIVISION SLASH
        case 0x2571:  // BOX DRAWINGS LIGHT DIAGONAL UPPER RIGHT TO LOWER LEFT
        case 0x27CB:  // MATHEMATICAL RISING DIAGONAL
        case 0x29F8:  // BIG SOLIDUS
        case 0x2F03:  // KANGXI RADICAL SLASH
        case 0x31D3:  // CJK STROKE SP
        case 0xFF0F:  // FULLWIDTH SOLIDUS
            return true;
        default:
            return false;
    }
}

// Letters that draw nothing.
bool isFiller(UChar32 c) {
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

bool isPictograph(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool isTag(UChar32 c) {
    return c >= 0xE0020 && c <= 0xE007F;
}

// Marks that attach to the character before them (variation selectors, skin tones,
// combining marks): they do not change which character a joiner or tag follows.
bool attaches(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
           u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER);
}

}  // namespace

std::string from(std::string_view offeredName) {
    const std::string safe = FileTransfer::safeName(offeredName);
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(safe);
    icu::UnicodeString out;
    UChar32 base = 0;  // the last character that others attach to
    for (int32_t i = 0; i < input.length();) {
        const UChar32 c = input.char32At(i);
        const int32_t next = i + U16_LENGTH(c);
        const UChar32 following = next < input.length() ? input.char32At(next) : 0;
        bool replace = false;
        if (u_charType(c) == U_CONTROL_CHAR || looksLikeSlash(c) || isFiller(c)) {
            replace = true;
        } else if (u_charType(c) == U_FORMAT_CHAR) {
            const bool emojiJoiner = c == zeroWidthJoiner && isPictograph(base) && isPictograph(following);
            const bool flagTag = isTag(c) && base == blackFlag;
            replace = !emojiJoiner && !flagTag;
        }
        if (replace) {
            out.append(UChar(u'-'));
            base = 0;
        } else {
            out.append(c);
            // A tag belongs to the flag it follows; a joiner leads to the next pictograph.
            if (!attaches(c) && !isTag(c) && c != zeroWidthJoiner) base = c;
        }
        i = next;
    }
    std::string result;
    out.toUTF8String(result);
    return result;
}

}  // namespace quorvel::SavedName
