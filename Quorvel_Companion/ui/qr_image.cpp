/*
 * Turns the encoder's matrix for the invite's link into a grayscale image, giving up with a null
 * image at the first step that fails.
 */
#include "Quorvel_Companion/ui/qr_image.h"

namespace quorvel {

QImage qrImage(QrEncoder* encoder, const PairingInvite& invite) {
    if (!encoder) return {};
    std::optional<QrMatrix> matrix = encoder->encode(invite.url());
    if (!matrix || matrix->size <= 0) return {};
    QImage image(matrix->size, matrix->size, QImage::Format_Grayscale8);
    if (image.isNull()) return {};
    for (int y = 0; y < matrix->size; ++y) {
        // Rows are padded to four bytes, so each start comes from scanLine.
        uchar* line = image.scanLine(y);
        for (int x = 0; x < matrix->size; ++x) line[x] = matrix->dark(x, y) ? 0 : 255;
    }
    return image;
}

}  // namespace quorvel
