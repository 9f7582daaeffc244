#pragma once

// QR codes through libqrencode: 8-bit mode, error-correction level M, the smallest
// version that holds the data. Thread-safe (libqrencode keeps no shared state).

#include "platform/qr_encoder.h"

namespace quorvel {

class QrencodeEncoder final : public QrEncoder {
public:
    std::optional<QrMatrix> encode(std::string_view bytes) override;
};

}  // namespace quorvel
