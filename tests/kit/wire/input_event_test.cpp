/*
 * Pins the JSON form of input events in both directions, along with the modifier sets and button
 * names they carry. An event is an object whose key is the case name and whose value is an object
 * of fields, with an unlabelled field under "_0". encodeText() and decodeText() pass through the
 * codec and let the tests compare whole texts and whole events. Input that is refused, and values
 * that cannot be written, surface as CodecError.
 */
#include "kit/wire/input_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "kit/wire/wire_codec.h"
#include "tests/support/bytes_literal.h"

namespace quorvel {
namespace {

using namespace InputEvents;
using test::bytesOf;

// Returns the codec's bytes unchanged as text, so key order and spacing count in the comparisons.
std::string encodeText(const InputEvent& event) {
    const Data data = WireCodec::encode(event);
    return std::string(data.begin(), data.end());
}

// Throws CodecError when the text is not one valid event; the tests of bad input rely on that
// passing through.
InputEvent decodeText(std::string_view json) {
    const Data data = bytesOf(json);
    return WireCodec::decode<InputEvent>(data);
}

TEST(InputEvent, WritesTheExactShapes) {
    // Each pair is used both ways, for writing and for reading. Modifiers are written as the sum
    // of their bits: command 1 and shift 8 give 9, in whichever order they are listed. 65535 and
    // 255 are the upper ends of the key code and the modifiers.
    const std::pair<InputEvent, const char*> cases[] = {
        {Move{12.5, -3}, R"({"move":{"dx":12.5,"dy":-3}})"},
        {MoveTo{0.5, 0.25}, R"({"moveTo":{"x":0.5,"y":0.25}})"},
        {Button{MouseButton::left, true}, R"({"button":{"_0":"left","down":true}})"},
        {Click{MouseButton::right}, R"({"click":{"_0":"right"}})"},
        {Scroll{0, -40}, R"({"scroll":{"dx":0,"dy":-40}})"},
        {Key{36, true, KeyModifiers()}, R"({"key":{"code":36,"down":true,"modifiers":0}})"},
        {KeyPress{48, KeyModifiers{KeyModifiers::command, KeyModifiers::shift}},
         R"({"keyPress":{"code":48,"modifiers":9}})"},
        {Shortcut{"c", KeyModifiers::command}, R"({"shortcut":{"character":"c","modifiers":1}})"},
        {Text{"Hello"}, R"({"text":{"_0":"Hello"}})"},
        {ReleaseAll{}, R"({"releaseAll":{}})"},
        {KeyPress{0, KeyModifiers{KeyModifiers::shift, KeyModifiers::command}},
         R"({"keyPress":{"code":0,"modifiers":9}})"},
        {Text{""}, R"({"text":{"_0":""}})"},
        {Key{65535, false, KeyModifiers(255)}, R"({"key":{"code":65535,"down":false,"modifiers":255}})"},
        {Button{MouseButton::right, false}, R"({"button":{"_0":"right","down":false}})"},
    };
    for (const auto& [event, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(encodeText(event), json);
        EXPECT_EQ(decodeText(json), event);
    }
}

TEST(InputEvent, FloatsAreShortestAndWholeOnesHaveNoFraction) {
    // Whole values such as 1e6 are written out in digits, while 1e16 takes an exponent. Otherwise
    // the shorter spelling wins: 0.0001 needs six characters and 1e-04 five. The last literal,
    // 2^53 + 1, has no double of its own and is already 9007199254740992 before it is encoded.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-40.0, "-40"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {123456789.125, "123456789.125"},
        {1e6, "1000000"},
        {-1e15, "-1000000000000000"},
        {9007199254740991.0, "9007199254740991"},
        {1e16, "1e+16"},
        {0.0001, "1e-04"},
        {1234567.5, "1234567.5"},
        {1e22, "1e+22"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-2.5e-7, "-2.5e-07"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& [value, written] : cases) {
        SCOPED_TRACE(written);
        EXPECT_EQ(encodeText(Move{value, 1}), std::string(R"({"move":{"dx":)") + written + R"(,"dy":1}})");
        // What is written reads back as the same double.
        const auto back = std::get<Move>(decodeText(encodeText(Move{value, 1})));
        // 0.0 and -0.0 compare equal here, so the sign of zero is pinned by the written text
        // above.
        EXPECT_EQ(back.dx, value);
    }
}

TEST(InputEvent, NonFiniteFloatsCannotBeWritten) {
    // JSON has no spelling for infinity or NaN, so encoding must throw rather than write something
    // no reader accepts.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const InputEvent& event : {InputEvent{Move{inf, 0}}, InputEvent{Move{0, -inf}},
                                    InputEvent{MoveTo{nan, 0}}, InputEvent{Scroll{0, nan}}}) {
        try {
            WireCodec::encode(event);
            // Reached only when encode() returned normally. The try block is used instead of
            // EXPECT_THROW because the kind of the error is checked too.
            ADD_FAILURE() << "encoded";
        } catch (const CodecError& e) {
            EXPECT_EQ(e.kind(), CodecError::Kind::invalidValue);
        }
    }
}

TEST(InputEvent, ReadsNumbersWithOrWithoutFraction) {
    EXPECT_EQ(decodeText(R"({"move":{"dx":1,"dy":2.0}})"), InputEvent(Move{1, 2}));
    EXPECT_EQ(decodeText(R"({"scroll":{"dx":-1.5e1,"dy":4E-1}})"), InputEvent(Scroll{-15, 0.4}));
    // These are the largest unsigned and the smallest signed 64-bit integers. Both must become
    // doubles; the first is not exact and rounds to 2^64, just as the expected literal does.
    EXPECT_EQ(decodeText(R"({"moveTo":{"x":18446744073709551615,"y":-9223372036854775808}})"),
              InputEvent(MoveTo{18446744073709551615.0, -9223372036854775808.0}));
    EXPECT_EQ(decodeText(R"({"moveTo":{"y":0.25,"x":0.5}})"),
              InputEvent(MoveTo{0.5, 0.25}));  // any key order
}

TEST(InputEvent, CountsOnlyCaseNamesAsKeys) {
    EXPECT_EQ(decodeText(R"({"move":{"dx":1,"dy":2},"other":5})"), InputEvent(Move{1, 2}));
    // Names are matched by exact case, so "Move" is just another unknown key and its nines are
    // never used.
    EXPECT_EQ(decodeText(R"({"Move":{"dx":9,"dy":9},"move":{"dx":1,"dy":2}})"), InputEvent(Move{1, 2}));
    // The texts hold either no known case name or two of them. Unknown keys do not count, so
    // {"other":{}} fails as having none.
    for (const char* json : {"{}", R"({"move":{"dx":1,"dy":2},"click":{"_0":"left"}})", R"({"other":{}})",
                             R"({"releaseAll":{},"text":{"_0":"a"}})"}) {
        SCOPED_TRACE(json);
        try {
            decodeText(json);
            ADD_FAILURE() << "decoded";
        } catch (const CodecError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(e.kind(), CodecError::Kind::typeMismatch);
            // An empty path places the error at the event itself, not inside one of its cases.
            EXPECT_EQ(e.codingPath(), "");
        }
    }
}

TEST(InputEvent, ReadingFailsOnBadInnerValues) {
    // These inputs are accepted although some carry extra inner keys, which are ignored. Modifiers
    // 5 is command 1 plus control 4.
    EXPECT_EQ(decodeText(R"({"releaseAll":{}})"), InputEvent(ReleaseAll{}));
    EXPECT_EQ(decodeText(R"({"releaseAll":{"x":1}})"), InputEvent(ReleaseAll{}));
    EXPECT_EQ(decodeText(R"({"key":{"code":36,"down":true,"modifiers":255}})"),
              InputEvent(Key{36, true, KeyModifiers(255)}));
    EXPECT_EQ(decodeText(R"({"keyPress":{"code":8,"modifiers":5}})"),
              InputEvent(KeyPress{8, KeyModifiers{KeyModifiers::command, KeyModifiers::control}}));
    EXPECT_EQ(decodeText(R"({"click":{"_0":"left","extra":true}})"), InputEvent(Click{MouseButton::left}));

    // Each text breaks one rule: the inner value must be an object, button names match exactly,
    // required fields must be present with the right type, a code is a whole number from 0 to
    // 65535, modifiers end at 255, and 1e400 is beyond a double. The last ones have the wrong
    // top-level value or text after the event.
    for (const char* json : {
             R"({"move":null})",
             R"({"move":[1,2]})",
             R"({"releaseAll":true})",
             R"({"releaseAll":null})",
             R"({"click":{"_0":"middle"}})",
             R"({"click":{"_0":"Left"}})",
             R"({"click":{"button":"left"}})",
             R"({"button":{"_0":"left"}})",
             R"({"button":{"_0":"left","down":1}})",
             R"({"key":{"code":36,"down":true}})",
             R"({"key":{"code":65536,"down":true,"modifiers":0}})",
             R"({"key":{"code":-1,"down":true,"modifiers":0}})",
             R"({"key":{"code":36.5,"down":true,"modifiers":0}})",
             R"({"key":{"code":36,"down":true,"modifiers":256}})",
             R"({"key":{"code":36,"down":"true","modifiers":0}})",
             R"({"keyPress":{"code":8,"modifiers":[1]}})",
             R"({"shortcut":{"character":99,"modifiers":1}})",
             R"({"shortcut":{"character":"c"}})",
             R"({"text":{"_0":null}})",
             R"({"text":"Hello"})",
             R"({"move":{"dx":"1","dy":2}})",
             R"({"move":{"dx":1}})",
             R"({"move":{"dx":1e400,"dy":0}})",
             R"([{"move":{"dx":1,"dy":2}}])",
             R"("releaseAll")",
             R"({"move":{"dx":1,"dy":2}})"
             " x",
         }) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeText(json), CodecError);
    }
}

TEST(KeyModifiers, SetOperations) {
    const KeyModifiers cmd = KeyModifiers::command, opt = KeyModifiers::option, ctl = KeyModifiers::control,
                       shift = KeyModifiers::shift;
    EXPECT_EQ(cmd.rawValue, 1);
    EXPECT_EQ(opt.rawValue, 2);
    EXPECT_EQ(ctl.rawValue, 4);
    EXPECT_EQ(shift.rawValue, 8);
    EXPECT_EQ(KeyModifiers().rawValue, 0);
    EXPECT_TRUE(KeyModifiers().isEmpty());
    // Listing members combines their bits with OR, 1 | 8 = 9, so naming one twice changes nothing.
    EXPECT_EQ((KeyModifiers{cmd, shift}).rawValue, 9);
    EXPECT_EQ((KeyModifiers{cmd, cmd}).rawValue, 1);
    EXPECT_EQ((KeyModifiers{}).rawValue, 0);

    const KeyModifiers cs{cmd, shift};
    // With cs = 9 and {shift, ctl} = 12, the results are 9 | 2 = 11, 9 & 12 = 8 for shift, and 9 ^
    // 12 = 5 for command with control.
    EXPECT_EQ(cs.unionWith(opt).rawValue, 11);
    EXPECT_EQ(cs.intersection(KeyModifiers{shift, ctl}), shift);
    EXPECT_EQ(cs.symmetricDifference(KeyModifiers{shift, ctl}), (KeyModifiers{cmd, ctl}));
    EXPECT_TRUE(cs.contains(cmd));
    EXPECT_TRUE(cs.contains(cs));
    // The empty set is contained in any set. Otherwise contains() needs all the bits asked for, so
    // having command without option is not enough.
    EXPECT_TRUE(cs.contains(KeyModifiers()));
    EXPECT_FALSE(cs.contains(KeyModifiers{cmd, opt}));
    EXPECT_TRUE(KeyModifiers(cmd).isSubset(cs));
    EXPECT_FALSE(cs.isSubset(cmd));
    EXPECT_TRUE(cs.isSuperset(shift));
    EXPECT_TRUE(cs.isDisjoint(KeyModifiers{opt, ctl}));
    // One shared member, here shift, is enough to make two sets not disjoint.
    EXPECT_FALSE(cs.isDisjoint(KeyModifiers{opt, shift}));

    KeyModifiers m;
    m.insert(ctl);
    // Inserting a member again leaves it set once, and removing option below, which was never
    // there, changes nothing: 0x04 | 0x80 = 0x84, then 0x80.
    m.insert(ctl);
    m.insert(KeyModifiers(0x80));
    EXPECT_EQ(m.rawValue, 0x84);
    m.remove(ctl);
    m.remove(opt);
    EXPECT_EQ(m.rawValue, 0x80);  // an unnamed bit is carried unchanged

    // cs also has the raw value 9, so it and KeyModifiers(9) are one element and two remain.
    const std::unordered_set<KeyModifiers> set{cs, KeyModifiers(9), cmd};
    EXPECT_EQ(set.size(), 2u);
}

TEST(MouseButton, RawValues) {
    EXPECT_EQ(rawValue(MouseButton::left), "left");
    EXPECT_EQ(rawValue(MouseButton::right), "right");
    EXPECT_EQ(mouseButtonFromRaw("right"), MouseButton::right);
    // An unknown name gives nullopt instead of throwing, and letter case matters.
    EXPECT_EQ(mouseButtonFromRaw("middle"), std::nullopt);
    EXPECT_EQ(mouseButtonFromRaw("LEFT"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
