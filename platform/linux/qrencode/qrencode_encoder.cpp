/*
 * Turns a byte string into a square matrix of dark and light modules, giving nullopt for empty
 * input or when the library cannot encode it.
 */
#include "platform/linux/qrencode/qrencode_encoder.h"

#include <qrencode.h>

namespace quorvel {

std::optional<QrMatrix> QrencodeEncoder::encode(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    QRcode* code = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.modules.resize(std::size_t(code->width) * std::size_t(code->width));
    // The lowest bit of a libqrencode module byte is its colour, 1 for black; the higher bits are
    // masked off.
    for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return matrix;
}

}  // namespace quorvel
