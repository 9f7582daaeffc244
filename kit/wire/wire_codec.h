#pragma once

// JSON encoding and decoding of the payload records, MacCommand and InputEvent.
// Output is compact, in declaration order, absent optionals left out (never null); whole
// floats are written without a fraction part, other floats in their shortest exact form.
// Reading wants exactly one JSON text, ignores unknown keys, takes null as absent, and
// checks integer ranges, Base64 and UUID text strictly.
// Every call is independent, so any thread may call at any time.

#include <stdexcept>
#include <string>
#include <utility>

#include "kit/wire/bytes.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"

namespace quorvel {

// Why a JSON payload could not be written or read. `what()` is the description alone.
class CodecError : public std::runtime_error {
public:
    enum class Kind {
        invalidValue,   // encode: a value JSON cannot carry (a non-finite float, bad UTF-8)
        dataCorrupted,  // decode: not one complete JSON text, or a value of the right type
                        // that is unacceptable (bad Base64, a UUID, an unknown raw value)
        typeMismatch,   // decode: a value of the wrong JSON type or out of its range
        keyNotFound,    // decode: a required key is missing
        valueNotFound,  // decode: a required key holds null
    };

    explicit CodecError(std::string description)
        : CodecError(Kind::dataCorrupted, std::string(), std::move(description)) {}
    CodecError(Kind kind, std::string codingPath, std::string description)
        : std::runtime_error(std::move(description)), kind_(kind), codingPath_(std::move(codingPath)) {}

    Kind kind() const { return kind_; }
    // Where the fault is: keys and array indices joined by ".", empty for the top level.
    const std::string& codingPath() const { return codingPath_; }

private:
    Kind kind_;
    std::string codingPath_;
};

namespace WireCodec {

// Each throws CodecError when the value cannot be written: a non-finite float, or a
// string that is not valid UTF-8. Display names (DisplayInfo, DisplayOption) come from
// the system and are made valid first (Utf8::valid), so an odd name never drops them.
Data encode(const Hello& value);
Data encode(const DisplayInfo& value);
Data encode(const MacStatus& value);
Data encode(const DisplayOption& value);
Data encode(const DisplaySelection& value);
Data encode(const WakeTarget& value);
Data encode(const UnlockRequest& value);
Data encode(const UnlockResult& value);
Data encode(const ClipboardItem& value);
Data encode(const FileOffer& value);
Data encode(const FileEnd& value);
Data encode(const FileResult& value);
Data encode(const AudioControl& value);
Data encode(MacCommand value);
Data encode(const InputEvent& value);

// `decode<T>(payload)`: the payload must be one complete JSON text of T's shape;
// throws CodecError otherwise. Specialised for every type `encode` takes.
template <class T>
T decode(ByteView payload);

template <>
Hello decode<Hello>(ByteView payload);
template <>
DisplayInfo decode<DisplayInfo>(ByteView payload);
template <>
MacStatus decode<MacStatus>(ByteView payload);
template <>
DisplayOption decode<DisplayOption>(ByteView payload);
template <>
DisplaySelection decode<DisplaySelection>(ByteView payload);
template <>
WakeTarget decode<WakeTarget>(ByteView payload);
template <>
UnlockRequest decode<UnlockRequest>(ByteView payload);
template <>
UnlockResult decode<UnlockResult>(ByteView payload);
template <>
ClipboardItem decode<ClipboardItem>(ByteView payload);
template <>
FileOffer decode<FileOffer>(ByteView payload);
template <>
FileEnd decode<FileEnd>(ByteView payload);
template <>
FileResult decode<FileResult>(ByteView payload);
template <>
AudioControl decode<AudioControl>(ByteView payload);
template <>
MacCommand decode<MacCommand>(ByteView payload);
template <>
InputEvent decode<InputEvent>(ByteView payload);

// Reads an `unlock` payload as decode<UnlockRequest> does (same results, same errors),
// and leaves no copy of the password in freed memory: the payload is overwritten and
// emptied whether reading succeeds or throws, and the password exists only in the
// returned record, whose owner overwrites it when done (its whole capacity).
UnlockRequest decodeUnlockRequest(Data& payload);

}  // namespace WireCodec
}  // namespace quorvel
