#pragma once

// The forms of one H.264 stream the client needs: the companion's packets carry
// 4-byte length-prefixed NAL units with SPS/PPS beside them on keyframes; decoders
// take Annex B, MP4 and Matroska take the length-prefixed units plus an avcC record.

#include <optional>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/video_packet.h"

namespace quorvel::H264Stream {

// The NAL units of a length-prefixed payload; nothing when a length runs past the end.
std::optional<std::vector<ByteView>> units(ByteView lengthPrefixed);

// The packet as Annex B: the parameter sets (keyframes) then the payload's units,
// each after a 4-byte start code. Nothing when the payload does not split.
std::optional<Data> annexB(const VideoPacket& packet);

// The AVCDecoderConfigurationRecord (ISO/IEC 14496-15) for 4-byte lengths, from the
// SPS (NAL type 7) and PPS (type 8) among `parameterSets`. Nothing without an SPS and
// a PPS, or with an SPS too short to carry profile and level.
std::optional<Data> avcC(const std::vector<Data>& parameterSets);

// Width and height coded in an SPS (cropping applied); nothing when it does not read.
struct Size {
    int width = 0, height = 0;
};
std::optional<Size> spsSize(ByteView sps);

}  // namespace quorvel::H264Stream
