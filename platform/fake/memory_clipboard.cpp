/*
 * Reads hand out copies of one ClipboardContents, taken under the mutex. Only write() raises the
 * count, so a test that seeds data with setContents() leaves writeCount() unchanged.
 */
#include "platform/fake/memory_clipboard.h"

namespace quorvel {

ClipboardContents MemoryClipboard::read() {
    return contents();
}

void MemoryClipboard::write(const std::optional<std::string>& text, const std::optional<Data>& png) {
    std::lock_guard lock(mutex_);
    // Replaces everything, so an absent text or png clears what was there before.
    contents_ = ClipboardContents{text, png, std::nullopt};
    ++writes_;
}

std::optional<Data> MemoryClipboard::pngFromImage(ByteView image) {
    Converter converter;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the converter runs unlocked and may call back into this object.
        converter = converter_;
    }
    if (!converter) return std::nullopt;
    return converter(image);
}

ClipboardContents MemoryClipboard::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void MemoryClipboard::setContents(ClipboardContents contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
}

void MemoryClipboard::setConverter(Converter converter) {
    std::lock_guard lock(mutex_);
    converter_ = std::move(converter);
}

int MemoryClipboard::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace quorvel
