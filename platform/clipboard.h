#pragma once

// The desktop's clipboard. Every call runs on the main thread.

#include <optional>
#include <string>

#include "kit/wire/bytes.h"

namespace quorvel {

struct ClipboardContents {
    std::optional<std::string> text;  // plain text (UTF-8), if the clipboard offers it
    std::optional<Data> png;          // PNG bytes, if offered as such
    std::optional<Data> tiff;         // TIFF bytes, if offered as such
    bool operator==(const ClipboardContents&) const = default;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // What the clipboard holds now, in the three formats the companion exchanges.
    virtual ClipboardContents read() = 0;
    // Clears the clipboard, then puts on it the text and the PNG that are present
    // (either may be absent; both absent leaves it cleared).
    virtual void write(const std::optional<std::string>& text, const std::optional<Data>& png) = 0;
    // Decodes a bitmap image (TIFF) and re-encodes it as PNG with no extra properties;
    // none when either step fails.
    virtual std::optional<Data> pngFromImage(ByteView image) = 0;
};

}  // namespace quorvel
