#include "kit/wire/json_reader.h"

#include <algorithm>
#include <cmath>

#include "kit/wire/base64.h"

namespace quorvel::JsonReader {

namespace {

// The exact value of a number literal that denotes a whole number fitting 64 bits
// ("1.0", "1e3", "-9223372036854775808"), or nothing. The parser has already checked the
// literal's grammar. Its decimal point may be the C locale's, which the parser uses.
std::optional<Json> exactWholeNumber(const std::string& literal) {
    std::size_t i = 0;
    const bool negative = !literal.empty() && literal[0] == '-';
    if (negative) ++i;
    const auto isDigit = [&](std::size_t k) {
        return k < literal.size() && literal[k] >= '0' && literal[k] <= '9';
    };
    std::string digits;
    while (isDigit(i)) digits.push_back(literal[i++]);
    std::int64_t exponent = 0;  // of the last digit in `digits`
    if (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') {
        ++i;  // the decimal point
        while (isDigit(i)) {
            digits.push_back(literal[i++]);
            --exponent;
        }
    }
    if (i < literal.size()) {  // 'e' or 'E'
        ++i;
        bool negativeExponent = false;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
            negativeExponent = literal[i++] == '-';
        std::int64_t e = 0;
        while (isDigit(i)) {
            e = std::min<std::int64_t>(e * 10 + (literal[i++] - '0'), 1'000'000'000);
        }
        exponent += negativeExponent ? -e : e;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Json(std::int64_t(0));
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) return std::nullopt;  // a fraction part remains
    if (std::int64_t(digits.size()) + exponent > 20) return std::nullopt;
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = std::uint64_t(c - '0');
        if (value > (maxValue - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    for (std::int64_t k = 0; k < exponent; ++k) {
        if (value > maxValue / 10) return std::nullopt;
        value *= 10;
    }
    constexpr std::uint64_t int64Limit = std::uint64_t(1) << 63;
    if (negative) {
        if (value > int64Limit) return std::nullopt;
        return Json(value == int64Limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value));
    }
    if (value < int64Limit) return Json(std::int64_t(value));
    return Json(value);
    return std::nullopt;
}

// Builds the parsed value from the parser's events. Unlike the library's own builder it
// moves strings in instead of copying them (a clipboard image is a 22 MB string), and it
// stores number literals that denote whole numbers as integers, so that range checks
// judge the exact value written rather than its rounded double. Nesting is kept on a
// heap stack, so deep input cannot exhaust the call stack.
class Builder {
public:
    using string_t = Json::string_t;

    Json root;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t& literal) {
        if (auto whole = exactWholeNumber(literal)) return put(std::move(*whole));
        return put(Json(v));
    }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
    bool start_object(std::size_t) {
        if (stack_.size() >= maxDepth) return tooDeep();
        stack_.push_back(place(Json(Json::value_t::object)));
        return true;
    }
    bool key(string_t& k) {
        // A repeated key replaces the earlier value: the last one wins.
        slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= maxDepth) return tooDeep();
        stack_.push_back(place(Json(Json::value_t::array)));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool nestedTooDeep = false;

private:
    bool tooDeep() {
        nestedTooDeep = true;
        return false;
    }

    Json* place(Json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
};

}  // namespace

Json parse(ByteView payload) {
    // The parser's own error messages are not used: they quote the text around the
    // fault, and a payload may hold a password.
    // The parser takes a NUL byte for the end of the input and would ignore what follows.
    // No JSON text holds a raw NUL (inside strings it must be escaped).
    if (std::find(payload.begin(), payload.end(), std::uint8_t(0)) != payload.end()) {
        fail(CodecError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    }
    // The parser would skip a UTF-8 byte-order mark; JSON on the wire has none.
    static constexpr std::uint8_t byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    if (payload.size() >= 3 && std::equal(payload.begin(), payload.begin() + 3, byteOrderMark)) {
        fail(CodecError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    }
    Builder builder;
    if (!Json::sax_parse(payload.begin(), payload.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true)) {
        if (builder.nestedTooDeep) {
            fail(CodecError::Kind::dataCorrupted, "",
                 "The data nests arrays and objects deeper than " + std::to_string(maxDepth) + " levels.");
        }
        fail(CodecError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    }
    return std::move(builder.root);
}

std::string childPath(const std::string& path, std::string_view key) {
    std::string out;
    out.reserve(path.size() + 1 + key.size());
    out = path;
    if (!out.empty()) out.push_back('.');
    out.append(key);
    return out;
}

void fail(CodecError::Kind kind, const std::string& path, std::string description) {
    throw CodecError(kind, path, std::move(description));
}

Object::Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) fail(CodecError::Kind::typeMismatch, path_, "Expected an object.");
}

const Json* Object::find(std::string_view key) const {
    const auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& Object::required(std::string_view key) const {
    const auto it = value_.find(key);
    if (it == value_.end()) {
        fail(CodecError::Kind::keyNotFound, childPath(path_, key), "No value associated with this key.");
    }
    if (it->is_null()) {
        fail(CodecError::Kind::valueNotFound, childPath(path_, key), "Expected a value but found null.");
    }
    return *it;
}

bool Object::boolean(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(CodecError::Kind::typeMismatch, childPath(path_, key), "Expected a boolean.");
    return v.get<bool>();
}

std::optional<bool> Object::optionalBoolean(std::string_view key) const {
    if (!find(key)) return std::nullopt;
    return boolean(key);
}

std::string Object::string(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_string()) fail(CodecError::Kind::typeMismatch, childPath(path_, key), "Expected a string.");
    return v.get_ref<const std::string&>();
}

std::optional<std::string> Object::optionalString(std::string_view key) const {
    if (!find(key)) return std::nullopt;
    return string(key);
}

double Object::number(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_number()) fail(CodecError::Kind::typeMismatch, childPath(path_, key), "Expected a number.");
    const double d = v.get<double>();
    // A literal too large for a double reads as infinity; it is no number we can hold.
    if (!std::isfinite(d)) {
        fail(CodecError::Kind::dataCorrupted, childPath(path_, key), "The number does not fit a double.");
    }
    return d;
}

Uuid Object::uuid(std::string_view key) const {
    const auto text = string(key);
    if (auto id = Uuid::parse(text)) return *id;
    fail(CodecError::Kind::dataCorrupted, childPath(path_, key), "Expected a UUID.");
}

std::optional<Data> Object::optionalBase64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(CodecError::Kind::typeMismatch, childPath(path_, key), "Expected a string.");
    if (auto bytes = Base64::decode(v->get_ref<const std::string&>())) return bytes;
    fail(CodecError::Kind::dataCorrupted, childPath(path_, key), "Expected valid Base64.");
}

Object Object::object(std::string_view key) const {
    return Object(required(key), childPath(path_, key));
}

}  // namespace quorvel::JsonReader
