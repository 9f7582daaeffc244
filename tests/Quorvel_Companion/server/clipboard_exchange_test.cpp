/*
 * Checks both directions of ClipboardExchange with tables of cases, each run on a fresh
 * MemoryClipboard. Reading reduces text, PNG and TIFF to an item of text and PNG, and takes the
 * TIFF only when no PNG is there. Writing replaces the whole contents, unless the item has neither
 * a PNG nor any characters of text.
 */
#include "Quorvel_Companion/server/clipboard_exchange.h"

#include <gtest/gtest.h>

#include "platform/fake/memory_clipboard.h"

namespace quorvel {
namespace {

Data bytes(std::size_t n, std::uint8_t fill = 7) {
    return Data(n, fill);
}

// The limit is inclusive: 16,777,216 bytes (16 x 1,048,576) stay and one more byte drops the image
// but not the text.
TEST(ClipboardExchangeRead, TextImagesAndTheSizeLimit) {
    // These need not be real images. The converter below knows exactly this value and refuses all
    // others, so Data{9} plays the failed conversion.
    const Data tiff = {'I', 'I', 42, 0};
    const Data converted = {0x89, 'P', 'N', 'G'};
    const struct {
        const char* what;
        ClipboardContents contents;
        ClipboardItem expected;
    } cases[] = {
        {"empty", {}, {}},
        {"text", {"hello", std::nullopt, std::nullopt}, {"hello", std::nullopt}},
        {"png wins over tiff", {std::nullopt, Data{1, 2}, tiff}, {std::nullopt, Data{1, 2}}},
        {"tiff only becomes png", {"t", std::nullopt, tiff}, {"t", converted}},
        {"tiff that does not convert", {"t", std::nullopt, Data{9}}, {"t", std::nullopt}},
        {"exactly the limit stays",
         {std::nullopt, bytes(16'777'216), std::nullopt},
         {std::nullopt, bytes(16'777'216)}},
        {"one byte over goes, the text stays", {"x", bytes(16'777'217), std::nullopt}, {"x", std::nullopt}},
        {"20 MB goes", {std::nullopt, bytes(20'000'000), std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryClipboard clipboard;
        clipboard.setConverter([&](ByteView image) -> std::optional<Data> {
            if (Data(image.begin(), image.end()) == tiff) return converted;
            return std::nullopt;
        });
        clipboard.setContents(c.contents);
        EXPECT_EQ(ClipboardExchange::read(clipboard), c.expected);
    }
}

TEST(ClipboardExchangeWrite, EmptyItemsLeaveTheClipboardAlone) {
    // The old PNG shows that a write replaces everything: after the "text" case it is gone.
    const ClipboardContents before{"old", Data{1}, std::nullopt};
    const struct {
        const char* what;
        ClipboardItem item;
        ClipboardContents after;
        int writes;
    } cases[] = {
        {"both absent", {}, before, 0},
        {"empty text only", {"", std::nullopt}, before, 0},
        {"text", {"new", std::nullopt}, {"new", std::nullopt, std::nullopt}, 1},
        {"empty text and a png", {"", Data{5, 6}}, {std::nullopt, Data{5, 6}, std::nullopt}, 1},
        {"zero-byte png is not empty", {std::nullopt, Data{}}, {std::nullopt, Data{}, std::nullopt}, 1},
        {"no limit on writing",
         {std::nullopt, bytes(16'777'217)},
         {std::nullopt, bytes(16'777'217), std::nullopt},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryClipboard clipboard;
        clipboard.setContents(before);
        ClipboardExchange::write(clipboard, c.item);
        EXPECT_EQ(clipboard.contents(), c.after);
        // Tells an untouched clipboard from one rewritten with equal contents. The setContents
        // call above is not counted, as the cases with 0 show.
        EXPECT_EQ(clipboard.writeCount(), c.writes);
    }
}

}  // namespace
}  // namespace quorvel
