#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/uuid.h"
#include "kit/wire/wire_codec.h"

namespace quorvel {

// Reads a JSON payload into records with the codec's rules: one complete JSON text,
// keys matched exactly, unknown keys ignored, null read as absent for optional fields,
// integers whole and within the field's range, strict Base64 and UUID text. Every fault
// is a CodecError naming the key path; no message repeats a value from the payload, since
// payloads may carry a password.
namespace JsonReader {

using Json = nlohmann::json;

// How deep arrays and objects may nest: far beyond any record, and low enough that a
// payload of brackets cannot make the parsed value cost many times its size.
inline constexpr std::size_t maxDepth = 512;

// The payload as a JSON value; fails unless it is exactly one complete JSON text without
// a byte-order mark, nested at most `maxDepth` levels.
Json parse(ByteView payload);

// "a" + "b" -> "a.b"; "" + "b" -> "b".
std::string childPath(const std::string& path, std::string_view key);

[[noreturn]] void fail(CodecError::Kind kind, const std::string& path, std::string description);

// A whole number that fits T: a literal such as 7, 7.0 or 7e0, judged by its exact value.
template <class T>
std::optional<T> wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
        }
        return static_cast<T>(v);
    }
    // parse() stores every literal that denotes a whole number fitting 64 bits as an
    // integer, so a float here has a fraction part or is out of every integer range.
    return std::nullopt;
}

// One JSON object being read as a record. Holds a reference: the parsed value must
// outlive it.
class Object {
public:
    // Fails with typeMismatch unless `value` is an object.
    Object(const Json& value, std::string path);

    const std::string& path() const { return path_; }
    const Json& json() const { return value_; }

    // The value under `key`, or nullptr when the key is missing or holds null.
    const Json* find(std::string_view key) const;
    // The value under `key`; keyNotFound when missing, valueNotFound when null.
    const Json& required(std::string_view key) const;

    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    double number(std::string_view key) const;
    Uuid uuid(std::string_view key) const;
    std::optional<Data> optionalBase64(std::string_view key) const;
    Object object(std::string_view key) const;

    template <class T>
    T integer(std::string_view key) const {
        return integerAt<T>(required(key), key);
    }
    template <class T>
    std::optional<T> optionalInteger(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        return integerAt<T>(*v, key);
    }

    // Each element of the array under `key` read by `element(value, path)`.
    template <class T, class Read>
    std::optional<std::vector<T>> optionalArray(std::string_view key, Read element) const {
        const Json* v = find(key);
        if (!v) return std::nullopt;
        const std::string at = childPath(path_, key);
        if (!v->is_array()) fail(CodecError::Kind::typeMismatch, at, "Expected an array.");
        std::vector<T> out;
        out.reserve(v->size());
        for (std::size_t i = 0; i < v->size(); ++i)
            out.push_back(element((*v)[i], childPath(at, std::to_string(i))));
        return out;
    }

private:
    template <class T>
    T integerAt(const Json& v, std::string_view key) const {
        if (auto n = wholeNumber<T>(v)) return *n;
        fail(CodecError::Kind::typeMismatch, childPath(path_, key),
             "Expected a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                 std::to_string(std::numeric_limits<T>::max()) + ".");
    }

    const Json& value_;
    std::string path_;
};

}  // namespace JsonReader
}  // namespace quorvel
