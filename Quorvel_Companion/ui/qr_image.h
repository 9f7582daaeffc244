#pragma once

// The QR code of an invite link as a bitmap of one pixel per module (black on white,
// no quiet zone); a null image when no code can be made.

#include <QImage>

#include "kit/pairing/pairing_invite.h"
#include "platform/qr_encoder.h"

namespace quorvel {

QImage qrImage(QrEncoder* encoder, const PairingInvite& invite);

}  // namespace quorvel
