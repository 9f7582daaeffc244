/*
 * Translates between the platform clipboard and the item exchanged with the phone, preferring an
 * existing PNG over converting a TIFF.
 */
#include "Quorvel_Companion/server/clipboard_exchange.h"

namespace quorvel::ClipboardExchange {

ClipboardItem read(Clipboard& clipboard) {
    ClipboardContents contents = clipboard.read();
    ClipboardItem item;
    item.text = std::move(contents.text);
    if (contents.png) {
        item.png = std::move(contents.png);
    } else if (contents.tiff) {
        item.png = clipboard.pngFromImage(*contents.tiff);
    }
    // Checked after any conversion, so the PNG's size decides and not the TIFF's. Dropping the
    // image keeps the text.
    if (item.png && item.png->size() > std::size_t(ClipboardItem::maxImageBytes)) item.png.reset();
    return item;
}

void write(Clipboard& clipboard, const ClipboardItem& item) {
    if (item.isEmpty()) return;
    std::optional<std::string> text;
    if (item.text && !item.text->empty()) text = item.text;
    clipboard.write(text, item.png);
}

}  // namespace quorvel::ClipboardExchange
