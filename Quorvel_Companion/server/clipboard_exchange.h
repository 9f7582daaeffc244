#pragma once

// The clipboard as the phone exchanges it: text and a PNG image. Both calls run on
// the main thread, where the clipboard lives.

#include "kit/wire/payloads.h"
#include "platform/clipboard.h"

namespace quorvel::ClipboardExchange {

// The clipboard's text and image. A TIFF-only image is converted to PNG; an image that
// cannot be converted, or whose PNG is larger than ClipboardItem::maxImageBytes, is
// left out (exactly that size stays).
ClipboardItem read(Clipboard& clipboard);

// Replaces the clipboard's contents with the item's non-empty text and its image (no
// size limit on this side). An empty item leaves the clipboard as it is.
void write(Clipboard& clipboard, const ClipboardItem& item);

}  // namespace quorvel::ClipboardExchange
