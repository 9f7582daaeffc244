// Decodes arbitrary bytes as a video packet. What decodes must re-encode, and the
// re-encoded bytes must decode to the same packet.
#include "kit/wire/video_packet.h"
#include "kit/wire/wire_error.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    VideoPacket packet;
    try {
        packet = VideoPacket::decode(ByteView(data, size));
    } catch (const WireError& e) {
        if (e.code() != WireError::Code::truncated) std::abort();
        return 0;
    }
    const Data again = packet.encoded();  // a decoded packet is always within the limits
    if (again.size() != packet.encodedSize()) std::abort();
    if (!(VideoPacket::decode(again) == packet)) std::abort();
    return 0;
}
