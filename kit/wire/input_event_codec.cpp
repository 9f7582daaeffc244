// WireCodec for InputEvent: one JSON object with exactly one member, the case name,
// whose value is an object of the case's labelled values ("_0" for an unlabelled one).
#include <array>
#include <string_view>
#include <type_traits>

#include "kit/wire/json_reader.h"
#include "kit/wire/json_writer.h"
#include "kit/wire/wire_codec.h"

namespace quorvel::WireCodec {
namespace {

using JsonReader::Json;
using JsonReader::Object;
using namespace InputEvents;

// The case names, in the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<InputEvent>> kCaseNames = {
    "move", "moveTo", "button", "click", "scroll", "key", "keyPress", "shortcut", "text", "releaseAll",
};

// One inner member: its label, then the value in its wire form.
void field(JsonWriter& w, std::string_view label, double value) {
    w.key(label);
    w.number(value);
}
void field(JsonWriter& w, std::string_view label, bool value) {
    w.key(label);
    w.boolean(value);
}
void field(JsonWriter& w, std::string_view label, std::uint16_t code) {
    w.key(label);
    w.unsignedInteger(code);
}
// The set travels as its raw byte, so command with shift is written as "modifiers":9 and unnamed
// bits survive.
void field(JsonWriter& w, std::string_view label, KeyModifiers modifiers) {
    w.key(label);
    w.unsignedInteger(modifiers.rawValue);
}
// The button words are fixed plain ASCII, so they can skip the escaping that free text needs.
void field(JsonWriter& w, std::string_view label, MouseButton button) {
    w.key(label);
    w.rawString(rawValue(button));
}
// Text is escaped on the way out; malformed UTF-8 makes the writer throw, which abandons the whole
// encode.
void field(JsonWriter& w, std::string_view label, const std::string& text) {
    w.key(label);
    w.string(text);
}

// The inner object of each case, its members in declaration order.
void writeBody(JsonWriter& w, const Move& e) {
    field(w, "dx", e.dx);
    field(w, "dy", e.dy);
}
void writeBody(JsonWriter& w, const MoveTo& e) {
    field(w, "x", e.x);
    field(w, "y", e.y);
}
void writeBody(JsonWriter& w, const Button& e) {
    field(w, "_0", e.button);
    field(w, "down", e.down);
}
void writeBody(JsonWriter& w, const Click& e) {
    field(w, "_0", e.button);
}
void writeBody(JsonWriter& w, const Scroll& e) {
    field(w, "dx", e.dx);
    field(w, "dy", e.dy);
}
void writeBody(JsonWriter& w, const Key& e) {
    field(w, "code", e.code);
    field(w, "down", e.down);
    field(w, "modifiers", e.modifiers);
}
void writeBody(JsonWriter& w, const KeyPress& e) {
    field(w, "code", e.code);
    field(w, "modifiers", e.modifiers);
}
void writeBody(JsonWriter& w, const Shortcut& e) {
    field(w, "character", e.character);
    field(w, "modifiers", e.modifiers);
}
void writeBody(JsonWriter& w, const Text& e) {
    field(w, "_0", e.text);
}
// Writes no members, so the event becomes {"releaseAll":{}}.
void writeBody(JsonWriter&, const ReleaseAll&) {}

// Any text other than the two button words fails as dataCorrupted, with a path such as "click._0".
// The failing call does not return, so no value is needed after it.
MouseButton readButton(const Object& o) {
    const auto raw = o.string("_0");
    if (auto button = mouseButtonFromRaw(raw)) return *button;
    JsonReader::fail(CodecError::Kind::dataCorrupted, JsonReader::childPath(o.path(), "_0"),
                     "Expected \"left\" or \"right\".");
}

KeyModifiers readModifiers(const Object& o) {
    // Reading as a byte limits the value to 0 through 255: 256 or 1.5 fails, while 16 is accepted
    // although no modifier has that bit.
    return KeyModifiers(o.integer<std::uint8_t>("modifiers"));
}

// `index` is a position in kCaseNames, so the case numbers here must follow that order. Braced
// initializers are evaluated left to right, so when several members are faulty the first one
// listed is reported.
InputEvent readCase(std::size_t index, const Object& o) {
    switch (index) {
        case 0:
            return Move{o.number("dx"), o.number("dy")};
        case 1:
            return MoveTo{o.number("x"), o.number("y")};
        case 2:
            return Button{readButton(o), o.boolean("down")};
        case 3:
            return Click{readButton(o)};
        case 4:
            return Scroll{o.number("dx"), o.number("dy")};
        case 5:
            return Key{o.integer<std::uint16_t>("code"), o.boolean("down"), readModifiers(o)};
        case 6:
            return KeyPress{o.integer<std::uint16_t>("code"), readModifiers(o)};
        case 7:
            return Shortcut{o.string("character"), readModifiers(o)};
        case 8:
            return Text{o.string("_0")};
        default:
            return ReleaseAll{};  // only the presence of an inner object matters
    }
}

}  // namespace

// The variant's index selects the outer key and the visit selects the matching writeBody overload.
// A left click, for example, becomes {"click":{"_0":"left"}}.
Data encode(const InputEvent& value) {
    JsonWriter w;
    w.beginObject();
    // The name table takes its size from the variant, so a new alternative without a name would
    // still compile and get an empty key.
    w.key(kCaseNames[value.index()]);
    w.beginObject();
    std::visit([&](const auto& e) { writeBody(w, e); }, value);
    w.endObject();
    w.endObject();
    return w.take();
}

template <>
InputEvent decode<InputEvent>(ByteView payload) {
    // `root` keeps a reference to this value, so it has to stay alive until readCase has finished.
    const Json json = JsonReader::parse(payload);
    // Rejects a payload that is not an object before the keys are counted. The empty path makes
    // later fault paths start at the case name.
    const Object root(json, "");
    // Keys that are no case name are ignored and not counted.
    std::size_t found = 0;
    // Holds the last match, which is meaningful only once exactly one name was found.
    std::size_t index = 0;
    for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
        // A case name holding null still counts here; it then fails in root.object() as
        // valueNotFound.
        if (json.contains(kCaseNames[i])) {
            ++found;
            index = i;
        }
    }
    // {"move":{},"click":{}} finds two names and {} finds none, so both fail;
    // {"click":{"_0":"left"},"other":1} finds one and goes on.
    if (found != 1) {
        JsonReader::fail(CodecError::Kind::typeMismatch, "", "Invalid number of keys found, expected one.");
    }
    return readCase(index, root.object(kCaseNames[index]));
}

}  // namespace quorvel::WireCodec
