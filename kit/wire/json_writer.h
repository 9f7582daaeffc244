#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kit/wire/bytes.h"

namespace quorvel {

// Writes compact JSON text straight into a byte buffer, members in the order they are
// written. Numbers are formatted here rather than by a JSON library so that whole-valued
// floats carry no fraction part ("-3", not "-3.0") and every other float gets the shortest
// text that reads back to the same double. Throws CodecError for values JSON cannot carry:
// a non-finite float, or a string that is not valid UTF-8.
class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The next member's key inside an object.
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);
    // The Base64 text of `bytes` as a JSON string.
    void base64(ByteView bytes);
    // Text that is already JSON (an enumeration's raw value known to need no escaping).
    void rawString(std::string_view plainAscii);

    // Reserves room for about `extra` more bytes.
    void reserve(std::size_t extra) { out_.reserve(out_.size() + extra); }

    Data take() { return std::move(out_); }

private:
    void separate();

    Data out_;
    // True right after '{', '[' or a key: the next value needs no comma before it.
    bool first_ = true;
};

}  // namespace quorvel
