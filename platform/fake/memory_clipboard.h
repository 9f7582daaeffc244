#pragma once

// A Clipboard held in memory, for tests. The image conversion is whatever function
// the test sets (none converts nothing). Thread-safe, so tests may look from any thread.

#include <functional>
#include <mutex>

#include "platform/clipboard.h"

namespace quorvel {

class MemoryClipboard final : public Clipboard {
public:
    using Converter = std::function<std::optional<Data>(ByteView image)>;

    ClipboardContents read() override;
    void write(const std::optional<std::string>& text, const std::optional<Data>& png) override;
    std::optional<Data> pngFromImage(ByteView image) override;

    ClipboardContents contents() const;
    void setContents(ClipboardContents contents);
    void setConverter(Converter converter);
    int writeCount() const;

private:
    mutable std::mutex mutex_;
    ClipboardContents contents_;
    Converter converter_;
    int writes_ = 0;
};

}  // namespace quorvel
