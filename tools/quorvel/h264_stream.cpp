/*
 * Repackages H.264 between the length-prefixed form of the packets and the forms decoders and
 * containers expect, and reads the picture size from a sequence parameter set (SPS). units splits
 * a payload and annexB rebuilds it with start codes, while avcC builds a configuration record from
 * the parameter sets. BitReader serves avcC and spsSize, which must read fields strictly in order
 * because most have variable length. Malformed input that is detected gives nullopt.
 */
#include "tools/quorvel/h264_stream.h"

namespace quorvel::H264Stream {
namespace {

// The low five bits of the first byte hold the type: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS). An
// empty unit gives -1, which matches no type.
int nalType(const Data& unit) {
    return unit.empty() ? -1 : (unit[0] & 0x1F);
}

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(ByteView nal) {
        for (std::size_t i = 1; i < nal.size(); ++i) {  // skip the NAL header
            // An encoder inserts a 3 after two zero bytes so that the data cannot look like a
            // start code; 00 00 03 01 is stored as 00 00 01. Left in, the extra byte would shift
            // every later field.
            if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && zeros_ >= 2) {
                zeros_ = 0;
                continue;
            }
            zeros_ = nal[i] == 0 ? zeros_ + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    bool ok() const { return ok_; }
    // Reads from the highest bit down. Past the end it returns 0 and clears ok_ for good, so
    // callers can read a run of fields and check ok() once.
    unsigned bit() {
        if (pos_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const unsigned b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Counts the zeros before the first 1, then reads that many more bits: 00101 has two zeros and
    // the tail 01, giving 3 + 1 = 4. More than 31 zeros would not fit the shift and counts as an
    // error.
    unsigned ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (!ok_ || ++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    int se() {
        const unsigned v = ue();
        // Unsigned codes 1, 2, 3, 4 map to 1, -1, 2, -2.
        return (v & 1) ? int((v + 1) / 2) : -int(v / 2);
    }

private:
    Data rbsp_;
    std::size_t pos_ = 0;
    int zeros_ = 0;
    bool ok_ = true;
};

// The values are not kept, but they must be decoded to find where the list ends: once next becomes
// 0, no further deltas are stored for the remaining entries.
void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

}  // namespace

// Splits at four-byte big-endian lengths: 00 00 00 02 AA BB 00 00 00 01 CC gives units of two
// bytes and one. The views point into data, which must outlive them. Empty input gives an empty
// list.
std::optional<std::vector<ByteView>> units(ByteView data) {
    std::vector<ByteView> out;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return std::nullopt;
        const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                              (std::size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        // Comparing with the bytes left, instead of adding n to at, cannot overflow.
        if (n > data.size() - at) return std::nullopt;
        out.push_back(data.subspan(at, n));
        at += n;
    }
    return out;
}

std::optional<Data> annexB(const VideoPacket& packet) {
    const auto split = units(packet.payload);
    if (!split) return std::nullopt;
    Data out;
    // A start code is as long as the length it replaces, so only the parameter sets need extra
    // room; the 64 is just a hint.
    out.reserve(packet.payload.size() + 64);
    const auto append = [&](ByteView unit) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    };
    // Parameter sets go ahead of the slices because a decoder needs them to interpret the
    // keyframe.
    if (packet.isKeyframe) {
        for (const auto& set : packet.parameterSets) append(set);
    }
    for (auto unit : *split) append(unit);
    return out;
}

std::optional<Data> avcC(const std::vector<Data>& parameterSets) {
    std::vector<const Data*> sps, pps;
    for (const auto& set : parameterSets) {
        if (nalType(set) == 7) sps.push_back(&set);
        if (nalType(set) == 8) pps.push_back(&set);
    }
    // The record stores the SPS count in five bits and the PPS count in eight, hence 31 and 255.
    // Four bytes are needed because the profile, constraint and level bytes are copied from the
    // first SPS.
    if (sps.empty() || pps.empty() || sps.front()->size() < 4 || sps.size() > 31 || pps.size() > 255)
        return std::nullopt;
    const Data& first = *sps.front();
    Data out = {1, first[1], first[2], first[3], 0xFF /* 4-byte lengths */, std::uint8_t(0xE0 | sps.size())};
    const auto appendSet = [&](const Data& set) {
        // Each set is preceded by its length in two bytes, high byte first: 300 becomes 01 2C.
        out.push_back(std::uint8_t(set.size() >> 8));
        out.push_back(std::uint8_t(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    };
    for (const auto* s : sps) appendSet(*s);
    out.push_back(std::uint8_t(pps.size()));
    for (const auto* p : pps) appendSet(*p);
    const unsigned profile = first[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        // High profiles: chroma format and bit depths from the SPS (4:2:0, 8 bits).
        BitReader r(first);
        // Steps over profile, constraint flags and level, then the set id, to reach the chroma
        // format.
        r.bits(24);
        r.ue();
        const unsigned chroma = r.ue();
        if (chroma == 3) r.bit();
        const unsigned lumaDepth = r.ue(), chromaDepth = r.ue();
        if (!r.ok()) return std::nullopt;
        // The unused high bits are set to ones: 4:2:0 at 8 bits gives FD, F8, F8.
        out.push_back(std::uint8_t(0xFC | (chroma & 3)));
        out.push_back(std::uint8_t(0xF8 | (lumaDepth & 7)));
        out.push_back(std::uint8_t(0xF8 | (chromaDepth & 7)));
        out.push_back(0);  // no SPS extensions
    }
    return out;
}

// Expects the SPS with its NAL header byte. Fields that do not affect the size are still read to
// keep the position right, and reading stops after the cropping offsets.
std::optional<Size> spsSize(ByteView sps) {
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
    BitReader r(sps);
    const unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    // Profiles outside the list below do not store a chroma format; it is then 4:2:0.
    unsigned chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134) {
        chroma = r.ue();
        if (chroma == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 has four
            // more of the latter.
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2_max_frame_num
    const unsigned pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const unsigned n = r.ue();
        // Bounds the loop, since a damaged stream could otherwise ask for billions of entries.
        if (n > 255) return std::nullopt;
        for (unsigned i = 0; i < n; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps allowed
    const unsigned mbWidth = r.ue() + 1, mapHeight = r.ue() + 1;
    const unsigned frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit();  // direct_8x8_inference
    unsigned cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // The reader's state is checked before any value is used. The limit of 1024 macroblocks, 16384
    // pixels, keeps the products below small.
    if (!r.ok() || mbWidth > 1024 || mapHeight > 1024) return std::nullopt;
    const unsigned cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    // Crop offsets count chroma samples, and field-coded streams double the vertical step. For
    // 1080p, 68 rows of 16 give 1088 lines, and a bottom crop of 4 in units of 2 leaves 1080.
    const unsigned cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const long width = long(mbWidth * 16) - long(cropX * (cropLeft + cropRight));
    const long height = long(mapHeight * 16 * (2 - frameMbsOnly)) - long(cropY * (cropTop + cropBottom));
    if (width <= 0 || height <= 0) return std::nullopt;
    return Size{int(width), int(height)};
}

}  // namespace quorvel::H264Stream
