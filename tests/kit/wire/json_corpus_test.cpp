// Decoding over a corpus of well-formed and malformed JSON: decoding never crashes, refuses
// every payload that is not exactly one complete JSON text, and accepts every one that is.
#include <gtest/gtest.h>

#include <string>

#include "kit/wire/wire_codec.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;

// Tells whether the payload decodes as an AudioControl; the record itself is dropped. Only
// CodecError counts as a refusal, so an exception of another type escapes and fails the test.
bool decodes(const std::string& payload) {
    const Data bytes = bytesOf(payload);
    try {
        WireCodec::decode<AudioControl>(bytes);
        return true;
    } catch (const CodecError&) {
        return false;
    }
}

// `value` placed under a key the record ignores: accepted exactly when it is one JSON value.
std::string underUnknownKey(const std::string& value) {
    // The "enabled" field completes the record, so the outcome depends on the value alone. The
    // closing brace follows even a truncated value: "[1,2" becomes an array that meets a brace
    // instead of its bracket.
    return R"({"enabled":true,"x":)" + value + "}";
}

// One labelled input. The value is a std::string rather than a C string so that it can hold NUL
// bytes and generated text.
struct Case {
    const char* name;
    std::string value;
};

TEST(JsonCorpus, AcceptsEveryWellFormedValue) {
    // Being ignored does not spare a value from being parsed, so each one must hold up as JSON by
    // itself. Integers may exceed 64 bits, and 1e-400 may round to zero, whereas 1e400 is refused
    // in the next test.
    const Case cases[] = {
        {"null", "null"},
        {"literals", "[true,false,null]"},
        {"empty containers", "[[],{},[{}]]"},
        {"nested", R"([1,[2,{"a":[3,{"b":null}]}]])"},
        {"numbers", "[0,-0,0.5,-0.0,1e5,1E+5,1e-5,0.5e-3,123.456e+2]"},
        {"integer beyond 64 bits", "123456789012345678901234567890"},
        {"negative integer beyond 64 bits", "-123456789012345678901234567890"},
        {"largest double", "1.7976931348623157e308"},
        {"underflows to zero", "1e-400"},
        {"many digits", "0." + std::string(5000, '1')},
        {"escapes", R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20AC \uFFFF \u0000")"},
        {"surrogate pair", R"("\ud83d\ude00 \uD834\uDD1E")"},
        {"raw UTF-8", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF\""},
        {"DEL unescaped", "\"\x7F\""},
        {"white space everywhere", " [ 1 ,\t2 ,\r\n{ \"a\" : 3 } ] "},
        {"duplicate keys", R"({"a":1,"a":2,"a":{"a":[]}})"},
        {"empty key", R"({"":1})"},
        // Nested up to the depth limit, counting the record's own object.
        {"deep arrays", std::string(511, '[') + std::string(511, ']')},
        {"deep objects",
         [] {
             std::string s;
             // Each round opens one more object, the 1 sits innermost, and as many braces close
             // them. 511 levels inside the record's own object make 512, the deepest nesting
             // accepted.
             for (int i = 0; i < 511; ++i) s += R"({"a":)";
             s += "1";
             s += std::string(511, '}');
             return s;
         }()},
        {"long string", "\"" + std::string(1 << 20, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decodes(underUnknownKey(c.value)));
    }
}

TEST(JsonCorpus, RefusesEveryMalformedValue) {
    // The record's closing brace comes after each value, so an unclosed string such as "abc
    // swallows it and runs to the end of the payload. The NUL case passes its length of 5, since a
    // plain C string would stop at the NUL and test a truncated string instead. In the control
    // character case the z ends the hex escape, where a letter from a to f would be read as part
    // of it.
    const Case cases[] = {
        {"truncated array", "[1,2"},
        {"truncated object", R"({"a":)"},
        {"truncated key", R"({"a)"},
        {"truncated string", "\"abc"},
        {"truncated literal", "tru"},
        {"truncated null", "nul"},
        {"truncated escape", R"("\)"},
        {"truncated unicode escape", R"("\u00)"},
        {"number ending in a point", "1."},
        {"number starting with a point", ".5"},
        {"leading zero", "01"},
        {"plus sign", "+1"},
        {"bare exponent", "1e"},
        {"bare minus", "-"},
        {"hex number", "0x10"},
        {"NaN", "NaN"},
        {"Infinity", "Infinity"},
        {"beyond the double range", "1e400"},
        {"negative beyond the double range", "-1e400"},
        {"single quotes", "'a'"},
        {"trailing comma in array", "[1,]"},
        {"trailing comma in object", R"({"a":1,})"},
        {"unquoted key", "{a:1}"},
        {"missing colon", R"({"a" 1})"},
        {"missing comma", "[1 2]"},
        {"comment", "/* c */ 1"},
        {"line comment", "1 // c"},
        {"unknown escape", R"("\a")"},
        {"hex escape", R"("\x41")"},
        {"quote escape", R"("\'")"},
        {"short unicode escape", R"("\u12")"},
        {"bad digit in unicode escape", R"("\u12G4")"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"high surrogate then letter", R"("\ud800x")"},
        {"high surrogate then non-surrogate escape", R"("\ud800\u0041")"},
        {"two high surrogates", R"("\ud800\ud800")"},
        {"invalid UTF-8 byte", "\"\xFF\""},
        {"continuation byte alone", "\"\x80\""},
        {"overlong slash", "\"\xC0\xAF\""},
        {"overlong three bytes", "\"\xE0\x80\xAF\""},
        {"encoded surrogate", "\"\xED\xA0\x80\""},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\""},
        {"truncated UTF-8", "\"\xE2\x82\""},
        {"raw control character", "\"a\x01z\""},
        {"raw line break in string", "\"a\nb\""},
        {"raw tab in string", "\"a\tb\""},
        {"NUL in string", std::string("\"a\0b\"", 5)},
        {"deep arrays unclosed", std::string(100000, '[')},
        // One level beyond the limit, and a payload of brackets that would cost many
        // times its size once parsed.
        {"arrays one level too deep", std::string(512, '[') + std::string(512, ']')},
        {"objects one level too deep",
         [] {
             std::string s;
             // 512 levels and the record's own object make 513, one more than is accepted.
             for (int i = 0; i < 512; ++i) s += R"({"a":)";
             s += "1";
             s += std::string(512, '}');
             return s;
         }()},
        {"four megabytes of brackets", std::string(2'000'000, '[') + std::string(2'000'000, ']')},
        {"deep arrays one short", std::string(100000, '[') + std::string(99999, ']')},
        {"mismatched brackets", "[1}"},
        {"upper-case literal", "True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal must come as CodecError even for the bracket runs of 100,000 and more, which
        // would exhaust the stack if each level cost a deep recursive call.
        EXPECT_FALSE(decodes(underUnknownKey(c.value)));
    }
}

TEST(JsonCorpus, ThePayloadMustBeExactlyOneText) {
    const std::string good = R"({"enabled":true})";
    EXPECT_TRUE(decodes(good));
    // White space is allowed on both sides of the text, but nothing else is.
    EXPECT_TRUE(decodes(" \t\r\n" + good + " \t\r\n"));
    EXPECT_FALSE(decodes("\xEF\xBB\xBF" + good));  // JSON on the wire has no byte order mark
    // These values are whole payloads and are not placed under a key. The NUL cases build their
    // byte with a count, because a NUL in a plain literal would end the string.
    const Case cases[] = {
        {"empty", ""},
        {"white space only", " \n"},
        {"trailing garbage", good + "x"},
        {"trailing brace", good + "}"},
        {"two texts", good + good},
        {"two texts with space", good + " " + good},
        {"trailing NUL", good + std::string(1, '\0')},
        {"leading NUL", std::string(1, '\0') + good},
        {"trailing comma", good + ","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodes(c.value));
    }
    // Covers each proper prefix, from the empty one to the one lacking just the last brace. The
    // full text is left out because it is valid.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decodes(good.substr(0, n))) << n;
}

TEST(JsonCorpus, EveryRecordRefusesEveryTruncation) {
    // Each prefix of a valid payload is not a complete text, whatever type is asked for.
    const Data payload = WireCodec::encode(
        MacStatus{true, true, true, std::vector<WakeTarget>{{"02:1a:2b:3c:4d:5e", "10.0.0.2", "10.0.0.255"}},
                  std::vector<DisplayOption>{{1, "DP-1", true}}, 1u});
    for (std::size_t n = 0; n < payload.size(); ++n) {
        // The view shortens the payload without copying it, so decoding must keep to the view's
        // length although the remaining bytes follow directly in memory.
        const ByteView prefix = ByteView(payload).first(n);
        EXPECT_THROW(WireCodec::decode<MacStatus>(prefix), CodecError) << n;
        EXPECT_THROW(WireCodec::decode<InputEvent>(prefix), CodecError) << n;
        EXPECT_THROW(WireCodec::decode<MacCommand>(prefix), CodecError) << n;
    }
    // The uncut payload decodes, which shows that the MacStatus refusals above come from the cut
    // and not from the contents.
    EXPECT_NO_THROW(WireCodec::decode<MacStatus>(payload));
}

}  // namespace
}  // namespace quorvel
