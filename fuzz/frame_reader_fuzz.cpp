// Feeds arbitrary bytes to the frame reader in arbitrary splits. Every delivered
// frame must be within the limit, and a failed reader must deliver nothing more.
// A second reader takes the same bytes through prepare()/commit() and feed() by turns,
// in other splits, and must deliver the same messages and fail at the same point.
#include <cstdlib>
#include <cstring>

#include "kit/wire/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    if (size < 2) return 0;
    // The first byte picks the read size, so splits of headers and payloads vary; the
    // second picks the other reader's read size and how it alternates.
    const std::size_t step = std::size_t(data[0] % 17) + 1;
    const std::size_t otherStep = std::size_t(data[1] % 23) + 1;
    const unsigned pattern = data[1];
    const ByteView stream(data + 2, size - 2);

    FrameReader reader;
    std::vector<FrameReader::Message> out;
    ByteView rest = stream;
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

    FrameReader mixed;
    std::vector<FrameReader::Message> mixedOut;
    rest = stream;
    for (unsigned turn = 0; !rest.empty() && !mixed.failed(); ++turn) {
        const std::size_t n = std::min(otherStep, rest.size());
        if ((pattern >> (turn % 8)) & 1) {
            const auto target = mixed.prepare();
            const std::size_t k = std::min(n, target.size());
            std::memcpy(target.data(), rest.data(), k);
            mixed.commit(k, mixedOut);
            rest = rest.subspan(k);
        } else {
            mixed.feed(rest.subspan(0, n), mixedOut);
            rest = rest.subspan(n);
        }
    }
    if (mixedOut != out || mixed.failed() != reader.failed()) std::abort();
    if (!reader.failed() && mixed.atFrameBoundary() != reader.atFrameBoundary()) std::abort();
    return 0;
}
