/*
 * Checks how KeyText splits UTF-8 text into characters, picks a shortcut character, converts to
 * and from UTF-16 and erases a string. The tests share no state, so they can run in any order.
 */
#include "Quorvel_Companion/input/key_text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(KeyText, CharactersAreGraphemeClusters) {
    // "e" + combining acute, a flag (two regional indicators) and CR LF are one character each.
    auto chars = KeyText::characters("e\u0301\U0001F1E9\U0001F1EA\r\nx");
    // Stops the test on a wrong count, since the indexing below would run past the end.
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[0], "e\u0301");
    EXPECT_EQ(chars[1], "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(chars[2], "\r\n");
    EXPECT_EQ(chars[3], "x");
    EXPECT_TRUE(KeyText::characters("").empty());
}

TEST(KeyText, ShortcutCharacterIsFullyLowerCasedFirstCharacter) {
    EXPECT_EQ(KeyText::shortcutCharacter("Q"), "q");
    EXPECT_EQ(KeyText::shortcutCharacter("Cx"), "c");
    EXPECT_EQ(KeyText::shortcutCharacter("\u00C9"), "\u00E9");   // É → é
    // Two code points go in and one comes out, so the result is composed as well as lower-cased.
    EXPECT_EQ(KeyText::shortcutCharacter("E\u0301"), "\u00E9");  // decomposed input matches too
    EXPECT_EQ(KeyText::shortcutCharacter("?"), "?");
    EXPECT_EQ(KeyText::shortcutCharacter(""), "");
}

TEST(KeyText, Utf16RoundTripAndInvalidInput) {
    EXPECT_EQ(KeyText::utf16("a\u00FC\u6771\U0001F600"), u"a\u00FC\u6771\U0001F600");
    EXPECT_EQ(KeyText::utf8(u"a\u00FC\u6771\U0001F600"), "a\u00FC\u6771\U0001F600");
    // The literal is split because \xFFb would read as one hex escape. 0xFF gives one U+FFFD; the
    // cut-off sequence E2 9C gives two, one per byte.
    EXPECT_EQ(KeyText::utf16("a\xFF"
                             "b\xE2\x9C"),
              u"a\uFFFDb\uFFFD\uFFFD");
    // A lone surrogate has no UTF-8 form.
    EXPECT_EQ(KeyText::utf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
}

TEST(KeyText, WipeClearsTheWholeBuffer) {
    std::string secret = "a long secret that does not fit the small-string buffer";
    const char* data = secret.data();
    std::size_t capacity = secret.capacity();
    KeyText::wipe(secret);
    EXPECT_TRUE(secret.empty());
    // Must hold before the loop, or data could point to freed memory.
    ASSERT_EQ(secret.data(), data);  // same buffer, still owned by the string
    // Runs to the capacity taken before the wipe, because size() is now 0.
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace quorvel
