/*
 * Builds JSON text by appending tokens directly to one byte buffer. Every value and key first
 * passes through separate(), which relies on a single flag to decide whether a comma is due, so no
 * stack of open containers is needed. The caller must pair begin and end calls and follow each key
 * with one value; nothing here checks that.
 */
#include "kit/wire/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/wire/base64.h"
#include "kit/wire/hex.h"
#include "kit/wire/utf8.h"
#include "kit/wire/wire_codec.h"

namespace quorvel {

// While first_ is set, the next token gets no comma. For [1,2], the bracket sets the flag, 1 uses
// it up, and 2 therefore gets a comma.
void JsonWriter::separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
}

void JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    first_ = true;
}

void JsonWriter::endObject() {
    out_.push_back('}');
    // The closed object is now a finished value of its parent, so whatever follows needs a comma,
    // even if the object was empty.
    first_ = false;
}

void JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    first_ = true;
}

void JsonWriter::endArray() {
    out_.push_back(']');
    first_ = false;
}

void JsonWriter::key(std::string_view name) {
    string(name);
    out_.push_back(':');
    // Without this, the value after the colon would be preceded by a comma.
    first_ = true;
}

void JsonWriter::string(std::string_view text) {
    separate();
    out_.push_back('"');
    constexpr std::string_view hex = Hex::lowerDigits;
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of characters that need no escaping in one go.
        std::size_t run = i;
        while (run < text.size()) {
            // Plain char may be signed, which would make bytes from 0x80 up negative and let them
            // pass as control characters below 0x20.
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out_.insert(out_.end(), text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(run));
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = Utf8::sequenceLength(text, i);
            if (n == 0) throw CodecError(CodecError::Kind::invalidValue, "", "A string is not valid UTF-8.");
            out_.insert(out_.end(), text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(i + n));
            i += n;
            continue;
        }
        out_.push_back('\\');
        switch (c) {
            case '"':
                out_.push_back('"');
                break;
            case '\\':
                out_.push_back('\\');
                break;
            case '\b':
                out_.push_back('b');
                break;
            case '\f':
                out_.push_back('f');
                break;
            case '\n':
                out_.push_back('n');
                break;
            case '\r':
                out_.push_back('r');
                break;
            case '\t':
                out_.push_back('t');
                break;
            default: {
                const char escape[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out_.insert(out_.end(), std::begin(escape), std::end(escape));
            }
        }
        ++i;
    }
    out_.push_back('"');
}

// Copies without escaping or checking, so the caller must pass text free of quotes, backslashes,
// control characters and non-ASCII bytes.
void JsonWriter::rawString(std::string_view plainAscii) {
    separate();
    out_.push_back('"');
    out_.insert(out_.end(), plainAscii.begin(), plainAscii.end());
    out_.push_back('"');
}

void JsonWriter::boolean(bool value) {
    separate();
    static constexpr std::string_view t = "true", f = "false";
    const std::string_view text = value ? t : f;
    out_.insert(out_.end(), text.begin(), text.end());
}

namespace {

template <class T>
void appendNumber(Data& out, T value) {
    // Room for any 64-bit integer and for the shortest form of any double. to_chars ignores the
    // locale, so the decimal point is a dot everywhere.
    char buffer[64];
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
    out.insert(out.end(), buffer, result.ptr);
}

}  // namespace

void JsonWriter::integer(std::int64_t value) {
    separate();
    appendNumber(out_, value);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
    separate();
    appendNumber(out_, value);
}

void JsonWriter::number(double value) {
    // JSON has no form for infinity or NaN. Testing before separate() means a throw leaves the
    // buffer and the comma flag untouched.
    if (!std::isfinite(value)) {
        throw CodecError(CodecError::Kind::invalidValue, "", "A floating-point value is not finite.");
    }
    separate();
    // Whole values of the range where every integer is a double (|v| < 2^53) are written
    // as plain integers ("-3", "1000000"). Every other value gets the shortest text that
    // reads back to the same double, in exponent form where that is shorter ("12.5",
    // "1e+300", "2.5e-07"); "-0" keeps the sign of zero.
    constexpr double safeIntegerLimit = 9007199254740992.0;  // 2^53
    // Zero is kept out because the integer cast would drop the sign of -0. Without this branch
    // 1000000 would come out as "1e+06", the shorter form.
    if (value != 0 && std::fabs(value) < safeIntegerLimit && std::trunc(value) == value) {
        appendNumber(out_, static_cast<std::int64_t>(value));
    } else {
        appendNumber(out_, value);
    }
}

void JsonWriter::base64(ByteView bytes) {
    separate();
    out_.push_back('"');
    // Kept as an offset, since the resize may move the buffer and invalidate pointers. The encoder
    // then writes straight into the new room without a temporary string.
    const std::size_t start = out_.size();
    out_.resize(start + Base64::encodedLength(bytes.size()));
    Base64::encode(bytes, reinterpret_cast<char*>(out_.data() + start));
    out_.push_back('"');
}

}  // namespace quorvel
