#include "kit/wire/file_transfer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace quorvel::FileTransfer {
namespace {

// One character break iterator per thread: creating one loads the break rules.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) std::abort();  // ICU data missing: unusable install
        return made;
    }();
    return *iterator;
}

// The last path component: what follows the last "/" once trailing "/" are gone.
// Only "/" characters give "/"; "." and ".." are not interpreted.
std::string_view lastPathComponent(std::string_view name) {
    if (name.empty()) return name;
    const auto end = name.find_last_not_of('/');
    if (end == std::string_view::npos) return name.substr(0, 1);
    const std::string_view trimmed = name.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isTrimmedSpace(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// A character is replaced when it is a line break (by its first scalar), a C0 control,
// "/" or ":". A ":" that carries a combining mark or follows a prepended mark is another
// character and stays. C0 controls always stand alone as characters, and a "/" is left
// only in the name "/" itself, so looking for them in the whole cluster changes nothing
// and keeps both out of any result.
bool isReplaced(const icu::UnicodeString& text, int32_t start, int32_t end) {
    const UChar32 first = text.char32At(start);
    if (isLineBreak(first)) return true;
    if (first == ':' && end - start == 1) return true;
    for (int32_t i = start; i < end;) {
        const UChar32 c = text.char32At(i);
        if (c < 0x20 || c == '/') return true;
        i += U16_LENGTH(c);
    }
    return false;
}

}  // namespace

std::string safeName(std::string_view name) {
    const std::string_view component = lastPathComponent(name);
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(component.data(), int32_t(component.size())));
    icu::BreakIterator& breaks = characterBreaks();

    // Replace unsafe characters, one "-" per character.
    icu::UnicodeString cleaned;
    breaks.setText(input);
    for (int32_t start = breaks.first(), end = breaks.next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks.next()) {
        if (isReplaced(input, start, end)) {
            cleaned.append(UChar(u'-'));
        } else {
            cleaned.append(input, start, end - start);
        }
    }

    // Trim space separators and tabs from both ends.
    int32_t begin = 0;
    int32_t finish = cleaned.length();
    while (begin < finish && isTrimmedSpace(cleaned.char32At(begin)))
        begin += U16_LENGTH(cleaned.char32At(begin));
    while (finish > begin) {
        const int32_t last = cleaned.moveIndex32(finish, -1);
        if (!isTrimmedSpace(cleaned.char32At(last))) break;
        finish = last;
    }
    icu::UnicodeString result(cleaned, begin, finish - begin);

    // Remove leading characters that start with "."; space this uncovers stays. The
    // characters to drop are found in one pass and cut in one go: removing them one at a
    // time would move the rest of the name once per dot, which turns a name of a few
    // million dots into minutes of work and one as long as a frame allows into hours.
    breaks.setText(result);
    int32_t dots = 0;
    while (dots < result.length() && result.charAt(dots) == u'.') dots = breaks.following(dots);
    result.remove(0, dots);

    if (result.isEmpty()) return "File";

    // Keep at most the first maxNameCharacters characters.
    breaks.setText(result);
    std::size_t count = 0;
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
        if (++count == maxNameCharacters) {
            result.truncate(end);
            break;
        }
    }

    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string prefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(input);
    std::string out;
    int32_t start = breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; start = end, end = breaks.next()) {
        std::string piece;
        icu::UnicodeString(input, start, end - start).toUTF8String(piece);
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
    }
    return out;
}

}  // namespace quorvel::FileTransfer
