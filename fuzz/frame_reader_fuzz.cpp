// Feeds arbitrary bytes to the frame reader in arbitrary splits. Every delivered
// frame must be within the limit, and a failed reader must deliver nothing more.
#include "kit/wire/frame_reader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    if (size < 1) return 0;
    // The first byte picks the read size, so splits of headers and payloads vary.
    const std::size_t step = std::size_t(data[0] % 17) + 1;
    ByteView rest(data + 1, size - 1);
    FrameReader reader;
    std::vector<FrameReader::Message> out;
    while (!rest.empty()) {
        const std::size_t n = std::min(step, rest.size());
        const std::size_t before = out.size();
        const bool wasFailed = reader.failed();
        reader.feed(rest.subspan(0, n), out);
        if (wasFailed && out.size() != before) std::abort();
        rest = rest.subspan(n);
    }
    for (const auto& m : out) {
        if (m.payload.size() > FrameHeader::maxPayloadLength) std::abort();
    }
    return 0;
}
