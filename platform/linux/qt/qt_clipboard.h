#pragma once

// Clipboard over Qt's QClipboard (the X11 CLIPBOARD selection under xcb). Create, read
// and write it on the thread of the running QGuiApplication, the main thread;
// pngFromImage may run on any thread. Qt serves our own contents to other programs from
// that thread's event loop, so the loop must keep running while they are on offer.

#include "platform/clipboard.h"

namespace quorvel {

class QtClipboard final : public Clipboard {
public:
    ClipboardContents read() override;
    void write(const std::optional<std::string>& text, const std::optional<Data>& png) override;
    std::optional<Data> pngFromImage(ByteView image) override;
};

}  // namespace quorvel
