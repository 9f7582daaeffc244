/*
 * Pins the JSON that WireCodec writes and reads for its records and commands, byte for byte.
 * expectWire checks both directions for one value, while decodeText feeds hand-written JSON to the
 * decoder to reach forms the encoder does not write. Failures come as a CodecError, and a table of
 * bad inputs compares its kind and coding path too. The unlock request has a second reader, which
 * is run beside the general one on the same texts. The tests share no state but the constant kId.
 */
#include "kit/wire/wire_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "kit/wire/utf8.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using test::bytesOf;

std::string text(const Data& data) {
    return std::string(data.begin(), data.end());
}

// T appears only in the return type, so callers must name it. A CodecError passes through to the
// caller, which the rejection tests rely on.
template <class T>
T decodeText(std::string_view json) {
    const Data bytes = bytesOf(json);
    return WireCodec::decode<T>(bytes);
}

// Encoding `value` gives exactly `json`, and decoding `json` gives `value` back.
template <class T>
void expectWire(const T& value, std::string_view json) {
    // Puts the JSON into any failure message, since the line reported lies in this helper and is
    // the same for all callers.
    SCOPED_TRACE(std::string(json));
    EXPECT_EQ(text(WireCodec::encode(value)), json);
    EXPECT_EQ(decodeText<T>(json), value);
}

// Dereferenced without a check while the program starts, so the literal must stay a valid UUID.
// Its upper case matches what the encoder writes, which lets the expected JSON below repeat it as
// it stands.
const Uuid kId = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// The comparison is on the exact text, so reordering a record's fields or adding a space to the
// output fails here even though a JSON reader would see no difference.
TEST(WireCodec, WritesEveryRecordCompactInDeclarationOrder) {
    expectWire(Hello{1, "Pixel 8"}, R"({"protocolVersion":1,"deviceName":"Pixel 8"})");
    expectWire(DisplayInfo{"Built-in Display", 2880, 1800},
               R"({"name":"Built-in Display","pixelWidth":2880,"pixelHeight":1800})");
    // The four {} are empty optionals, and none of them leaves a key in the output.
    expectWire(MacStatus{true, false, {}, {}, {}, {}}, R"({"canCapture":true,"canControl":false})");
    // The id 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit
    // integer would turn it into -1.
    expectWire(MacStatus{true, true, false,
                         std::vector<WakeTarget>{{"02:1a:2b:3c:4d:5e", "192.168.1.20", "192.168.1.255"}},
                         std::vector<DisplayOption>{{1, "DP-1", true}, {4294967295u, "HDMI-2", false}}, 1u},
               R"({"canCapture":true,"canControl":true,"allowsUnlock":false,)"
               R"("wakeTargets":[{"hardwareAddress":"02:1a:2b:3c:4d:5e","lastAddress":"192.168.1.20",)"
               R"("broadcastAddress":"192.168.1.255"}],"displays":[{"id":1,"name":"DP-1","isMain":true},)"
               R"({"id":4294967295,"name":"HDMI-2","isMain":false}],"selectedDisplayID":1})");
    expectWire(DisplayOption{7, "eDP-1", true}, R"({"id":7,"name":"eDP-1","isMain":true})");
    expectWire(DisplaySelection{4294967295u}, R"({"displayID":4294967295})");
    expectWire(
        WakeTarget{"02:1a:2b:3c:4d:5e", "10.0.0.2", "10.0.0.255"},
        R"({"hardwareAddress":"02:1a:2b:3c:4d:5e","lastAddress":"10.0.0.2","broadcastAddress":"10.0.0.255"})");
    expectWire(UnlockRequest{"hunter2"}, R"({"password":"hunter2"})");
    expectWire(UnlockResult{UnlockResult::Outcome::alreadyUnlocked}, R"({"outcome":"alreadyUnlocked"})");
    expectWire(UnlockResult{UnlockResult::Outcome::noAccessibility}, R"({"outcome":"noAccessibility"})");
    // Base64 turns 00 01 02 into AAEC and the lone FF into /w==. The slash stays bare in the JSON
    // string.
    expectWire(ClipboardItem{"hi", Data{0x00, 0x01, 0x02, 0xFF}}, R"({"text":"hi","png":"AAEC/w=="})");
    // The size is 2^53 + 1, the first whole number a double cannot hold; a trip through one would
    // give 9007199254740992.
    expectWire(
        FileOffer{kId, "report.pdf", 9'007'199'254'740'993},
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"report.pdf","size":9007199254740993})");
    expectWire(FileEnd{kId}, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    expectWire(AudioControl{true}, R"({"enabled":true})");
    expectWire(AudioControl{false}, R"({"enabled":false})");
}

// An absent key and an explicit null both read as an empty optional, but the encoder writes only
// the first form.
TEST(WireCodec, OptionalsAreLeftOutAndNullReadsAsAbsent) {
    const MacStatus bare{true, false, {}, {}, {}, {}};
    EXPECT_EQ(decodeText<MacStatus>(R"({"canCapture":true,"canControl":false,"allowsUnlock":null})"), bare);
    EXPECT_EQ(decodeText<MacStatus>(R"({"canCapture":true,"canControl":false,"allowsUnlock":null,)"
                                    R"("wakeTargets":null,"displays":null,"selectedDisplayID":null})"),
              bare);

    // A present but empty list stays present.
    const MacStatus noDisplays{true, false, {}, {}, std::vector<DisplayOption>{}, {}};
    expectWire(noDisplays, R"({"canCapture":true,"canControl":false,"displays":[]})");
    EXPECT_TRUE(decodeText<MacStatus>(R"({"canCapture":true,"canControl":false,"displays":[]})").displays);

    expectWire(ClipboardItem{}, "{}");
    expectWire(ClipboardItem{"", {}}, R"({"text":""})");
    // Data{} is a present value with no bytes and gives an empty string, while a bare {} in its
    // place would be an empty optional and give no key.
    expectWire(ClipboardItem{{}, Data{}}, R"({"png":""})");
    expectWire(FileResult{kId, "report (1).pdf", {}},
               R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","savedName":"report (1).pdf"})");
    expectWire(FileResult{kId, {}, "The file could not be saved."},
               R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","error":"The file could not be saved."})");
}

TEST(WireCodec, MacCommandIsABareString) {
    EXPECT_EQ(WireCodec::encode(MacCommand::mute), bytesOf("\"mute\""));
    // Four letters and the two quotes, with no object around them.
    EXPECT_EQ(WireCodec::encode(MacCommand::mute).size(), 6u);
    for (const MacCommand command : MacCommands::allCases) {
        const Data payload = WireCodec::encode(command);
        EXPECT_EQ(text(payload), "\"" + std::string(rawValue(command)) + "\"");
        EXPECT_EQ(WireCodec::decode<MacCommand>(payload), command);
    }
    EXPECT_EQ(decodeText<MacCommand>(R"("wakeDisplay")"), MacCommand::wakeDisplay);
    EXPECT_EQ(decodeText<MacCommand>(" \"sleep\"\n"), MacCommand::sleep);   // white space around is allowed
    EXPECT_EQ(decodeText<MacCommand>(R"("\u006dute")"), MacCommand::mute);  // escapes are read
    // The third text has no closing quote: its raw literal ends at the first )" and leaves a
    // quote, the word and a space. The others fail on case, on shape, on missing quotes, on an
    // empty name, or on a second value after the first.
    for (const char* bad : {R"("WakeDisplay")", R"({"command":"mute"})", R"("mute )", R"(["mute"])", "mute",
                            R"("")", "null", R"("mute""mute")"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decodeText<MacCommand>(bad), CodecError);
    }
}

TEST(WireCodec, ReadsEscapesAndEitherUuidCase) {
    EXPECT_EQ(
        decodeText<Hello>(R"({"protocolVersion":1,"deviceName":"a\/b \"q\" \\ \n\t\u00e9\ud83d\ude00"})"),
        (Hello{1, "a/b \"q\" \\ \n\t\xC3\xA9\xF0\x9F\x98\x80"}));
    EXPECT_EQ(decodeText<FileEnd>(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"), FileEnd{kId});
    // Written in upper case whatever case was read.
    EXPECT_EQ(
        text(WireCodec::encode(decodeText<FileEnd>(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"))),
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
}

TEST(WireCodec, EscapesWhatJsonRequires) {
    EXPECT_EQ(text(WireCodec::encode(UnlockRequest{std::string("q\"b\\s/\x01\x1f\b\f\n\r\t\x7f\xC3\xA9")})),
              "{\"password\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xC3\xA9\"}");
    // A NUL inside a string survives the round trip.
    const Hello withNul{1, std::string("a\0b", 3)};
    EXPECT_EQ(text(WireCodec::encode(withNul)), R"({"protocolVersion":1,"deviceName":"a\u0000b"})");
    EXPECT_EQ(WireCodec::decode<Hello>(WireCodec::encode(withNul)), withNul);
}

TEST(WireCodec, StringsThatAreNotUtf8CannotBeWritten) {
    // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong
    // slash, an encoded surrogate, a value above U+10FFFF, and a three-byte sequence cut short.
    // The trace shows them in hex because they are not printable text.
    for (const char* bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        SCOPED_TRACE(test::hexString(bytesOf(bad)));
        try {
            WireCodec::encode(Hello{1, bad});
            ADD_FAILURE() << "encoded";
        } catch (const CodecError& e) {
            EXPECT_EQ(e.kind(), CodecError::Kind::invalidValue);
        }
    }
    // The edges that must still pass: U+10FFFF is the last code point, U+0800 the first that takes
    // three bytes, and U+FFFD is ordinary text even though repairs use it too.
    EXPECT_NO_THROW(WireCodec::encode(Hello{1, "\xF4\x8F\xBF\xBF \xEF\xBF\xBD \xE0\xA0\x80"}));
}

// Display names come from the system as bytes: an odd one is repaired, not allowed to
// drop the whole record.
TEST(WireCodec, DisplayNamesThatAreNotUtf8AreRepairedNotRefused) {
    // FF can start nothing and C3 is followed by a space instead of a continuation byte, so each
    // becomes one U+FFFD and the space is kept.
    const std::string odd = "DELL \xFF\xC3 U2720Q";
    const std::string repaired = "DELL \xEF\xBF\xBD\xEF\xBF\xBD U2720Q";
    EXPECT_EQ(text(WireCodec::encode(DisplayInfo{odd, 1920, 1080})),
              R"({"name":")" + repaired + R"(","pixelWidth":1920,"pixelHeight":1080})");
    // The repair must also reach names inside the display list, not just a record's own name.
    MacStatus status;
    status.displays = std::vector<DisplayOption>{{1, "eDP-1", true}, {2, odd, false}};
    const Data encoded = WireCodec::encode(status);
    const auto decoded = WireCodec::decode<MacStatus>(encoded);
    ASSERT_TRUE(decoded.displays);
    EXPECT_EQ((*decoded.displays)[1].name, repaired);
    EXPECT_EQ(Utf8::valid("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
    // ED may not be followed by A0, so no two of these bytes belong together and each is replaced
    // by itself: three bytes in, three U+FFFD out.
    EXPECT_EQ(Utf8::valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The unlock record's own reader gives what the general one gives, errors included,
// and leaves the payload overwritten and empty either way.
TEST(WireCodec, DecodeUnlockRequestAgreesWithDecodeAndWipesThePayload) {
    // No results are listed because the general decoder is the reference. For the repeated keys
    // this asks that both readers pick the same one, without saying which. The word password as a
    // value or as a nested key must not be taken for the field. The elements are std::string so
    // that an embedded NUL is not the end of the text.
    const std::string cases[] = {
        R"({"password":"hunter2"})",
        R"( {"x":"password","password" : "a\"b\\c\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"} )",
        R"({"password":"first","password":"last"})",
        R"({"password":"x","nested":{"password":5},"list":["password",{"password":null}]})",
        R"({"password":""})",
        "{\"password\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
        R"({"password":"a","more":{"k":"v"},"password":"b"})",
        R"({"password":null})",
        R"({"password":7})",
        R"({"password":{"a":"b"}})",
        R"({"passwd":"x"})",
        R"(["password","x"])",
        R"("password")",
        R"({"password":"x")",
        R"({"password":"x"} x)",
        R"({"password":"unterminated})",
        R"({"password":"\x"})",
        R"({"password":"\ud800"})",
        R"({"password":"\udc00"})",
        R"({"password":"\u12"})",
        "{\"password\":\"\x01\"}",
        "{\"password\":\"\xFF\"}",
        "{\"other\":\"\xC3\"}",
        "\xEF\xBB\xBF{\"password\":\"x\"}",
        std::string("{\"password\":\"a\0b\"}", 19),
        "{\"a\":" + std::string(600, '[') + std::string(600, ']') + ",\"password\":\"x\"}",
        "",
    };
    for (const std::string& json : cases) {
        // Cut to 80 characters because the deeply nested case is over 1200 long.
        SCOPED_TRACE(json.substr(0, 80));
        std::optional<UnlockRequest> general;
        std::optional<CodecError> generalError;
        try {
            general = WireCodec::decode<UnlockRequest>(bytesOf(json));
        } catch (const CodecError& e) {
            generalError = e;
        }
        // A fresh copy, because this reader empties the buffer it is given.
        Data payload = bytesOf(json);
        std::optional<UnlockRequest> own;
        std::optional<CodecError> ownError;
        try {
            own = WireCodec::decodeUnlockRequest(payload);
        } catch (const CodecError& e) {
            ownError = e;
        }
        // Reached after a throw as well, since the error was caught above.
        EXPECT_TRUE(payload.empty());
        EXPECT_EQ(own, general);
        // An assertion and not an expectation, so that generalError is known to hold a value
        // before it is dereferenced below.
        ASSERT_EQ(ownError.has_value(), generalError.has_value());
        if (ownError) {
            EXPECT_EQ(ownError->kind(), generalError->kind());
            EXPECT_EQ(ownError->codingPath(), generalError->codingPath());
            EXPECT_STREQ(ownError->what(), generalError->what());
        }
    }
}

// One row of the rejection table. The call is wrapped in a function because the record type is a
// template argument and differs from row to row. The coding path joins keys and zero-based list
// indexes with dots and is empty when the fault lies with the text as a whole.
struct DecodeFailure {
    const char* name;
    std::function<void()> decode;
    CodecError::Kind kind;
    const char* codingPath;
};

// The kinds divide up as follows: an absent key is keyNotFound, a null in a required field is
// valueNotFound, a wrong JSON type or a number the field cannot hold is typeMismatch, and
// malformed JSON or a string with unusable content is dataCorrupted.
TEST(WireCodec, RejectsWhatTheRecordDoesNotAllow) {
    using K = CodecError::Kind;
    // Several rows would pass if numbers went through a double. Near 2^32 doubles lie about
    // 0.0000005 apart, so 4294967295.0000001 would round to the valid 4294967295. The UUID without
    // dashes is padded to 36 characters, so a length check alone does not catch it.
    const DecodeFailure cases[] = {
        {"missing required key", [] { decodeText<Hello>(R"({"protocolVersion":1})"); }, K::keyNotFound,
         "deviceName"},
        {"required key null", [] { decodeText<Hello>(R"({"protocolVersion":1,"deviceName":null})"); },
         K::valueNotFound, "deviceName"},
        {"fraction in an integer", [] { decodeText<Hello>(R"({"protocolVersion":1.5,"deviceName":"x"})"); },
         K::typeMismatch, "protocolVersion"},
        {"integer as a string", [] { decodeText<Hello>(R"({"protocolVersion":"1","deviceName":"x"})"); },
         K::typeMismatch, "protocolVersion"},
        {"boolean as integer", [] { decodeText<AudioControl>(R"({"enabled":1})"); }, K::typeMismatch,
         "enabled"},
        {"string as number", [] { decodeText<Hello>(R"({"protocolVersion":1,"deviceName":7})"); },
         K::typeMismatch, "deviceName"},
        {"displayID -1", [] { decodeText<DisplaySelection>(R"({"displayID":-1})"); }, K::typeMismatch,
         "displayID"},
        {"displayID 2^32", [] { decodeText<DisplaySelection>(R"({"displayID":4294967296})"); },
         K::typeMismatch, "displayID"},
        {"displayID 2^32 in exponent form",
         [] { decodeText<DisplaySelection>(R"({"displayID":4.294967296e9})"); }, K::typeMismatch,
         "displayID"},
        {"a fraction that rounds to a whole double",
         [] { decodeText<DisplaySelection>(R"({"displayID":4294967295.0000001})"); }, K::typeMismatch,
         "displayID"},
        {"size 2^63",
         [] {
             // One more than the largest signed 64-bit value, 9223372036854775807.
             decodeText<FileOffer>(
                 R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a","size":9223372036854775808})");
         },
         K::typeMismatch, "size"},
        {"size below -2^63 that rounds to -2^63",
         [] {
             // As a double this rounds to exactly -2^63, which is in range, so the check has to be
             // made on the exact digits.
             decodeText<FileOffer>(
                 R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a","size":-9223372036854775809})");
         },
         K::typeMismatch, "size"},
        {"huge integer", [] { decodeText<DisplayInfo>(R"({"name":"a","pixelWidth":1e30,"pixelHeight":1})"); },
         K::typeMismatch, "pixelWidth"},
        {"element of wrong shape",
         [] {
             // The path names the missing key and not just the element: list, index 0, then
             // isMain.
             decodeText<MacStatus>(
                 R"({"canCapture":true,"canControl":true,"displays":[{"id":1,"name":"a"}]})");
         },
         K::keyNotFound, "displays.0.isMain"},
        {"second element of wrong type",
         [] {
             // The 7 is no object, so the path stops at index 1. One bad element refuses the whole
             // record, although the first is valid.
             decodeText<MacStatus>(
                 R"({"canCapture":true,"canControl":true,"displays":[{"id":1,"name":"a","isMain":true},7]})");
         },
         K::typeMismatch, "displays.1"},
        {"list as an object",
         [] { decodeText<MacStatus>(R"({"canCapture":true,"canControl":true,"wakeTargets":{}})"); },
         K::typeMismatch, "wakeTargets"},
        {"selectedDisplayID out of range",
         [] { decodeText<MacStatus>(R"({"canCapture":true,"canControl":true,"selectedDisplayID":-1})"); },
         K::typeMismatch, "selectedDisplayID"},
        {"unknown outcome", [] { decodeText<UnlockResult>(R"({"outcome":"Unlocked"})"); }, K::dataCorrupted,
         "outcome"},
        {"uuid too short", [] { decodeText<FileEnd>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5"})"); },
         K::dataCorrupted, "id"},
        {"uuid without dashes",
         [] { decodeText<FileEnd>(R"({"id":"E621E1F8C36C495A93FC0C247A3E6E5F0000"})"); }, K::dataCorrupted,
         "id"},
        {"uuid in braces", [] { decodeText<FileEnd>(R"({"id":"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"})"); },
         K::dataCorrupted, "id"},
        {"uuid with a non-hex digit",
         [] { decodeText<FileEnd>(R"({"id":"G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"); }, K::dataCorrupted,
         "id"},
        {"png not a string", [] { decodeText<ClipboardItem>(R"({"png":[1,2]})"); }, K::typeMismatch, "png"},
        {"png bad base64", [] { decodeText<ClipboardItem>(R"({"png":"AAE"})"); }, K::dataCorrupted, "png"},
        {"array at the top", [] { decodeText<AudioControl>(R"([{"enabled":true}])"); }, K::typeMismatch, ""},
        {"string at the top", [] { decodeText<AudioControl>(R"("enabled")"); }, K::typeMismatch, ""},
        {"trailing garbage", [] { decodeText<AudioControl>(R"({"enabled":true}x)"); }, K::dataCorrupted, ""},
        {"two texts", [] { decodeText<AudioControl>(R"({"enabled":true}{"enabled":true})"); },
         K::dataCorrupted, ""},
        {"empty payload", [] { decodeText<AudioControl>(""); }, K::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning normally is the failure here. An exception of another type is not caught and
        // so fails the test as well.
        try {
            c.decode();
            ADD_FAILURE() << "decoded";
        } catch (const CodecError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.codingPath(), c.codingPath);
        }
    }
}

TEST(WireCodec, AcceptsWholeNumbersInAnyFormAndIgnoresUnknownKeys) {
    EXPECT_EQ(decodeText<Hello>(R"({"protocolVersion":1,"deviceName":"x","model":"Pixel"})"),
              (Hello{1, "x"}));
    // The value decides and not the spelling: 0.1e1 and 10E-1 both come to 1, while 1.5 is refused
    // above.
    for (const char* one : {"1", "1.0", "1e0", "0.1e1", "10E-1", "1.000"}) {
        SCOPED_TRACE(one);
        EXPECT_EQ(decodeText<Hello>(std::string(R"({"protocolVersion":)") + one + R"(,"deviceName":"x"})")
                      .protocolVersion,
                  1);
    }
    EXPECT_EQ(decodeText<DisplaySelection>(R"({"displayID":4294967295})").displayID, 4294967295u);
    // Minus zero is still zero, so the sign alone does not put it out of range for an unsigned
    // field.
    EXPECT_EQ(decodeText<DisplaySelection>(R"({"displayID":-0})").displayID, 0u);
    EXPECT_EQ(decodeText<DisplaySelection>(R"({"displayID":0.0e5})").displayID, 0u);
    // The magnitude 2^63 does not fit a positive int64, so reading the digits first and negating
    // afterwards would overflow on this valid value.
    EXPECT_EQ(decodeText<FileOffer>(
                  R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a","size":-9223372036854775808})")
                  .size,
              std::numeric_limits<std::int64_t>::min());
    // Exactly 2^63 - 1 once the point is moved 18 places. A double would round it up to 2^63,
    // which is out of range.
    EXPECT_EQ(
        decodeText<FileOffer>(
            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"a","size":9.223372036854775807e18})")
            .size,
        std::numeric_limits<std::int64_t>::max());
    // An unknown key may hold anything, including numbers no field could take.
    EXPECT_EQ(
        decodeText<AudioControl>(R"({"x":[1e300,-1.5,18446744073709551616,{"y":null}],"enabled":true})"),
        AudioControl{true});
}

TEST(WireCodec, ExtremeValuesRoundTrip) {
    // The codec does not judge whether a pixel size makes sense: negative values pass through
    // unchanged.
    for (const std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t(-1), std::int64_t(0),
                                 std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(WireCodec::decode<DisplayInfo>(WireCodec::encode(DisplayInfo{"d", v, v})),
                  (DisplayInfo{"d", v, v}));
    }
    Data all(256);
    for (int i = 0; i < 256; ++i) all[std::size_t(i)] = std::uint8_t(i);
    // Lengths 0 to 256 reach every Base64 ending, since a remainder of 0, 1 or 2 bytes after
    // groups of three pads differently; 256 is 85 * 3 + 1. Length 0 must come back as present but
    // empty.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const ClipboardItem item{{}, Data(all.begin(), all.begin() + std::ptrdiff_t(n))};
        ASSERT_EQ(WireCodec::decode<ClipboardItem>(WireCodec::encode(item)), item) << n;
    }
}

}  // namespace
}  // namespace quorvel
