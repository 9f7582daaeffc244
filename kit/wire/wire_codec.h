#pragma once

// JSON encoding and decoding of the payload records and of InputEvent.
// Output is compact, in declaration order, absent optionals left out (never null).
// Every call is independent, so any thread may call at any time.

#include "kit/wire/bytes.h"
#include "kit/wire/input_event.h"
#include "kit/wire/payloads.h"

#include <stdexcept>
#include <string>

namespace quorvel {

// Why a JSON payload could not be written or read.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace WireCodec {

// Each throws CodecError (a non-finite float cannot be written).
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

}  // namespace WireCodec
}  // namespace quorvel
