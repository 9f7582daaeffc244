// WireCodec::decodeUnlockRequest: reads the one record that carries a password without
// leaving the password in freed memory.
//
// The JSON library keeps every string it reads in buffers of its own (the lexer's
// token buffers, the parsed value), which are freed without being overwritten. So the
// library only checks the structure of a copy in which every string value is masked,
// and the password's string is decoded here, once, straight into the record.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "kit/wire/json_reader.h"
#include "kit/wire/utf8.h"
#include "kit/wire/wipe.h"
#include "kit/wire/wire_codec.h"

namespace quorvel::WireCodec {
namespace {

[[noreturn]] void notJson() {
    throw CodecError(CodecError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
}

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks the body of a JSON string (between its quotes) as a strict parser does, and
// when `out` is given appends its decoded text there. `out` must have room reserved for
// `body.size()` bytes, which the decoded text never exceeds, so it never reallocates
// (a reallocation would leave a copy behind).
bool decodeString(ByteView body, std::string* out) {
    std::size_t i = 0;
    auto readHex4 = [&](std::size_t at, char32_t& unit) {
        if (body.size() - at < 4) return false;
        unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = hexValue(body[at + k]);
            if (v < 0) return false;
            unit = (unit << 4) | char32_t(v);
        }
        return true;
    };
    while (i < body.size()) {
        const std::uint8_t c = body[i];
        if (c < 0x20) return false;  // control characters must be escaped
        if (c != '\\') {
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            const std::size_t n = c < 0x80 ? 1 : Utf8::sequenceLength(text, i);
            if (n == 0) return false;
            if (out) out->append(text.substr(i, n));
            i += n;
            continue;
        }
        if (i + 1 >= body.size()) return false;
        const std::uint8_t e = body[i + 1];
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return false;
        }
        if (e != 'u') {
            if (out) out->push_back(plain);
            i += 2;
            continue;
        }
        char32_t unit = 0;
        if (!readHex4(i + 2, unit)) return false;
        i += 6;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (i + 1 >= body.size() || body[i] != '\\' || body[i + 1] != 'u' || !readHex4(i + 2, low) ||
                low < 0xDC00 || low > 0xDFFF)
                return false;
            i += 6;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) Utf8::append(*out, unit);
    }
    return true;
}

// Follows the masked document's structure: which string value, counted in document
// order, the top-level "password" key holds at its last appearance.
class PasswordLocator {
public:
    using Json = nlohmann::json;
    using string_t = Json::string_t;

    enum class Found { missing, string, null, other };
    bool rootIsObject = false;
    bool nestedTooDeep = false;
    Found found = Found::missing;
    std::size_t stringIndex = 0;

    bool null() { return value(Found::null); }
    bool boolean(bool) { return value(Found::other); }
    bool number_integer(Json::number_integer_t) { return value(Found::other); }
    bool number_unsigned(Json::number_unsigned_t) { return value(Found::other); }
    bool number_float(Json::number_float_t, const string_t&) { return value(Found::other); }
    bool string(string_t&) {
        const bool ok = value(Found::string, strings_);
        ++strings_;
        return ok;
    }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (depth_ == 0) rootIsObject = true;
        return open();
    }
    bool key(string_t& k) {
        expecting_ = depth_ == 1 && k == "password";
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool value(Found kind, std::size_t index = 0) {
        if (expecting_) {
            found = kind;
            stringIndex = index;
            expecting_ = false;
        }
        return true;
    }
    bool open() {
        value(Found::other);
        if (depth_ >= JsonReader::maxDepth) {
            nestedTooDeep = true;
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t strings_ = 0;
    bool expecting_ = false;
};

// Overwrites a buffer when the scope ends, however it ends.
struct Wiper {
    Data& bytes;
    ~Wiper() { wipe(bytes); }
};

}  // namespace

UnlockRequest decodeUnlockRequest(Data& payload) {
    const Wiper payloadWiper{payload};
    if (std::find(payload.begin(), payload.end(), std::uint8_t(0)) != payload.end()) notJson();
    static constexpr std::uint8_t byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    if (payload.size() >= 3 && std::equal(payload.begin(), payload.begin() + 3, byteOrderMark)) notJson();

    // The masked copy: each string value's body becomes 'x's of the same length (still a
    // valid string), keys stay as they are. Every string is checked here first, so the
    // library judges the rest of the document exactly as it would the original.
    Data masked(payload);
    const Wiper maskedWiper{masked};
    std::vector<std::pair<std::size_t, std::size_t>> values;  // [begin, end) of each value's body
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != '"') continue;
        std::size_t j = i + 1;
        while (j < payload.size() && payload[j] != '"') j += payload[j] == '\\' ? 2 : 1;
        if (j >= payload.size()) notJson();  // unterminated: nothing of it may reach the library
        const ByteView body = ByteView(payload).subspan(i + 1, j - i - 1);
        if (!decodeString(body, nullptr)) notJson();
        std::size_t k = j + 1;
        while (k < payload.size() &&
               (payload[k] == ' ' || payload[k] == '\t' || payload[k] == '\n' || payload[k] == '\r'))
            ++k;
        const bool isKey = k < payload.size() && payload[k] == ':';
        if (!isKey) {
            std::fill(masked.begin() + std::ptrdiff_t(i + 1), masked.begin() + std::ptrdiff_t(j),
                      std::uint8_t('x'));
            values.emplace_back(i + 1, j);
        }
        i = j;
    }

    PasswordLocator locator;
    if (!nlohmann::json::sax_parse(masked.begin(), masked.end(), &locator,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/true)) {
        if (locator.nestedTooDeep) {
            throw CodecError(CodecError::Kind::dataCorrupted, "",
                             "The data nests arrays and objects deeper than " +
                                 std::to_string(JsonReader::maxDepth) + " levels.");
        }
        notJson();
    }
    if (!locator.rootIsObject) throw CodecError(CodecError::Kind::typeMismatch, "", "Expected an object.");
    switch (locator.found) {
        case PasswordLocator::Found::missing:
            throw CodecError(CodecError::Kind::keyNotFound, "password", "No value associated with this key.");
        case PasswordLocator::Found::null:
            throw CodecError(CodecError::Kind::valueNotFound, "password", "Expected a value but found null.");
        case PasswordLocator::Found::other:
            throw CodecError(CodecError::Kind::typeMismatch, "password", "Expected a string.");
        case PasswordLocator::Found::string:
            break;
    }
    if (locator.stringIndex >= values.size()) notJson();  // cannot happen for a document that parsed
    const auto [begin, end] = values[locator.stringIndex];
    UnlockRequest request;
    request.password.reserve(end - begin);
    decodeString(ByteView(payload).subspan(begin, end - begin), &request.password);
    return request;
}

}  // namespace quorvel::WireCodec
