// Decodes arbitrary bytes as one of the JSON payload types (the first byte picks which).
// Whatever decodes must encode, and the encoding must decode to the same value and
// encode to the same bytes again; that catches number and string formatting faults.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include "kit/wire/wire_codec.h"

namespace {

using namespace quorvel;

using Types = std::tuple<Hello, DisplayInfo, MacStatus, DisplayOption, DisplaySelection, WakeTarget,
                         UnlockRequest, UnlockResult, ClipboardItem, FileOffer, FileEnd, FileResult,
                         AudioControl, MacCommand, InputEvent>;

template <class T>
void roundTrip(ByteView payload) {
    T value;
    try {
        value = WireCodec::decode<T>(payload);
    } catch (const CodecError&) {
        return;  // refused, as it may be
    }
    Data encoded;
    try {
        encoded = WireCodec::encode(value);
    } catch (const CodecError& e) {
        std::fprintf(stderr, "a decoded value does not encode: %s\n", e.what());
        std::abort();
    }
    T again;
    try {
        again = WireCodec::decode<T>(encoded);
    } catch (const CodecError& e) {
        std::fprintf(stderr, "an encoded value does not decode: %s\n%.*s\n", e.what(), int(encoded.size()),
                     reinterpret_cast<const char*>(encoded.data()));
        std::abort();
    }
    if (!(again == value)) {
        std::fprintf(stderr, "the round trip changed the value:\n%.*s\n", int(encoded.size()),
                     reinterpret_cast<const char*>(encoded.data()));
        std::abort();
    }
    if (WireCodec::encode(again) != encoded) {
        std::fprintf(stderr, "encoding is not stable:\n%.*s\n", int(encoded.size()),
                     reinterpret_cast<const char*>(encoded.data()));
        std::abort();
    }
}

// The unlock request's wiping reader must agree with the general one on every input:
// the same record, or the same error.
void compareUnlockReaders(ByteView payload) {
    std::optional<UnlockRequest> general;
    std::optional<CodecError> generalError;
    try {
        general = WireCodec::decode<UnlockRequest>(payload);
    } catch (const CodecError& e) {
        generalError = e;
    }
    Data copy(payload.begin(), payload.end());
    std::optional<UnlockRequest> own;
    std::optional<CodecError> ownError;
    try {
        own = WireCodec::decodeUnlockRequest(copy);
    } catch (const CodecError& e) {
        ownError = e;
    }
    const bool sameError = ownError.has_value() == generalError.has_value() &&
                           (!ownError || (ownError->kind() == generalError->kind() &&
                                          ownError->codingPath() == generalError->codingPath() &&
                                          std::string(ownError->what()) == generalError->what()));
    if (own != general || !sameError || !copy.empty()) {
        std::fprintf(stderr, "the unlock readers disagree: %s / %s\n",
                     ownError ? ownError->what() : "decoded",
                     generalError ? generalError->what() : "decoded");
        std::abort();
    }
}

template <std::size_t... I>
void dispatch(std::size_t index, ByteView payload, std::index_sequence<I...>) {
    ((index == I ? roundTrip<std::tuple_element_t<I, Types>>(payload) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr std::size_t count = std::tuple_size_v<Types>;
    const std::size_t index = data[0] % count;
    dispatch(index, ByteView(data + 1, size - 1), std::make_index_sequence<count>());
    static_assert(std::is_same_v<std::tuple_element_t<6, Types>, UnlockRequest>);
    if (index == 6) compareUnlockReaders(ByteView(data + 1, size - 1));
    return 0;
}
