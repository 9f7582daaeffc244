#include "kit/wire/base64.h"

#include <gtest/gtest.h>

#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;

TEST(Base64, EncodesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain));
    }
    // Both characters beyond the letters and digits are the standard ones.
    EXPECT_EQ(Base64::encode(test::hexBytes("FB FF BF")), "+/+/");
    EXPECT_EQ(Base64::decode("+/+/"), test::hexBytes("FB FF BF"));
}

TEST(Base64, AcceptsOnlyCanonicalText) {
    for (const char* bad : {
             "Zg",         // padding missing
             "Zg=",        // padding short
             "Zg===",      // too much padding
             "Z===",       // one character cannot be a byte
             "====",       // padding only
             "Zm9v\n",     // line break
             "Zm9v YmFy",  // white space
             " Zm9v",      // leading white space
             "Zm=v",       // padding inside
             "Zg==Zg==",   // padding before the end
             "Zm9-",       // URL-safe alphabet
             "Zm9_",       // URL-safe alphabet
             "Zh==",       // bits left over by the padding are not zero
             "Zm9=",       // bits left over by the padding are not zero
             "Zm\x80v",    // not ASCII
         }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Base64::decode(bad), std::nullopt);
    }
    EXPECT_EQ(Base64::decode(std::string_view("Zm9v\0\0\0\0", 8)), std::nullopt);
}

}  // namespace
}  // namespace quorvel
