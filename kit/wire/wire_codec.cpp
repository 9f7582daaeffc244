/*
 * Turns each record into JSON bytes and back. An encode overload passes a lambda to write, which
 * owns the JsonWriter for that one document and hands over its buffer at the end. A decode
 * specialisation for an object record builds a Root, which parses the payload, then takes the
 * fields out by key. Records that also appear inside MacStatus share their field code between the
 * nested and the standalone form. Keys are spelled out separately on the two sides, so renaming
 * one means changing both.
 */
#include "kit/wire/wire_codec.h"

#include "kit/wire/base64.h"
#include "kit/wire/json_reader.h"
#include "kit/wire/json_writer.h"
#include "kit/wire/utf8.h"

namespace quorvel::WireCodec {
namespace {

using JsonReader::Json;
using JsonReader::Object;

// The payload's top-level value, which must be an object.
struct Root {
    explicit Root(ByteView payload) : json(JsonReader::parse(payload)), object(json, "") {}
    // Must stay declared above object: members are initialised in declaration order and object is
    // built from json. It also means json is destroyed last.
    Json json;
    Object object;
};

// Writes a complete object, braces included, so the result can be a whole payload or one element
// of an array.
void writeFields(JsonWriter& w, const WakeTarget& v) {
    w.beginObject();
    w.key("hardwareAddress");
    w.string(v.hardwareAddress);
    w.key("lastAddress");
    w.string(v.lastAddress);
    w.key("broadcastAddress");
    w.string(v.broadcastAddress);
    w.endObject();
}

void writeFields(JsonWriter& w, const DisplayOption& v) {
    w.beginObject();
    w.key("id");
    w.unsignedInteger(v.id);
    w.key("name");
    w.string(Utf8::valid(v.name));  // a system name: one odd byte must not drop the record
    w.key("isMain");
    w.boolean(v.isMain);
    w.endObject();
}

WakeTarget readWakeTarget(const Object& o) {
    // The order here must match the struct's declaration order; all three are strings, so a swap
    // would still compile. Braced initialisers run left to right, so when several fields are bad
    // the first one is reported.
    return WakeTarget{o.string("hardwareAddress"), o.string("lastAddress"), o.string("broadcastAddress")};
}

DisplayOption readDisplayOption(const Object& o) {
    return DisplayOption{o.integer<std::uint32_t>("id"), o.string("name"), o.boolean("isMain")};
}

// Each call starts with a fresh writer, whose first value needs no comma. If body throws, as it
// does for text that is not valid UTF-8, the half-written buffer goes with the writer and the
// caller gets no partial document.
template <class Write>
Data write(Write body) {
    JsonWriter w;
    body(w);
    return w.take();
}

}  // namespace

// Encoding: members in declaration order, absent optionals left out.

Data encode(const Hello& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("protocolVersion");
        w.integer(value.protocolVersion);
        w.key("deviceName");
        // Passed on as it is, unlike the display names: invalid UTF-8 here makes the whole encode
        // throw CodecError.
        w.string(value.deviceName);
        w.endObject();
    });
}

Data encode(const DisplayInfo& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("name");
        w.string(Utf8::valid(value.name));  // a system name: one odd byte must not drop the record
        w.key("pixelWidth");
        w.integer(value.pixelWidth);
        w.key("pixelHeight");
        w.integer(value.pixelHeight);
        w.endObject();
    });
}

Data encode(const MacStatus& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("canCapture");
        w.boolean(value.canCapture);
        w.key("canControl");
        w.boolean(value.canControl);
        // Asks whether a value is present, not whether it is true: a present false is still
        // written as false.
        if (value.allowsUnlock) {
            w.key("allowsUnlock");
            w.boolean(*value.allowsUnlock);
        }
        // A present but empty list still writes its key, with [], so the receiver can tell an
        // empty list from one that was not sent.
        if (value.wakeTargets) {
            w.key("wakeTargets");
            w.beginArray();
            for (const auto& target : *value.wakeTargets) writeFields(w, target);
            w.endArray();
        }
        if (value.displays) {
            w.key("displays");
            w.beginArray();
            for (const auto& display : *value.displays) writeFields(w, display);
            w.endArray();
        }
        if (value.selectedDisplayID) {
            w.key("selectedDisplayID");
            w.unsignedInteger(*value.selectedDisplayID);
        }
        w.endObject();
    });
}

Data encode(const DisplayOption& value) {
    return write([&](JsonWriter& w) { writeFields(w, value); });
}

Data encode(const DisplaySelection& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("displayID");
        w.unsignedInteger(value.displayID);
        w.endObject();
    });
}

Data encode(const WakeTarget& value) {
    return write([&](JsonWriter& w) { writeFields(w, value); });
}

Data encode(const UnlockRequest& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("password");
        w.string(value.password);
        w.endObject();
    });
}

Data encode(const UnlockResult& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("outcome");
        // The outcome names are plain ASCII letters, which meets rawString's condition that
        // nothing needs escaping.
        w.rawString(rawValue(value.outcome));
        w.endObject();
    });
}

Data encode(const ClipboardItem& value) {
    return write([&](JsonWriter& w) {
        // An image dominates the size, so room is made once instead of growing the buffer
        // repeatedly. Base64 turns 3 bytes into 4 characters, so 3,000,000 bytes need 4,000,000.
        // The keys and punctuation of a full item take 20 characters, which leaves 12 of the 32
        // for escapes in the text; more than that only costs another growth.
        if (value.png)
            w.reserve(Base64::encodedLength(value.png->size()) + (value.text ? value.text->size() : 0) + 32);
        w.beginObject();
        if (value.text) {
            w.key("text");
            w.string(*value.text);
        }
        if (value.png) {
            w.key("png");
            w.base64(*value.png);
        }
        w.endObject();
    });
}

Data encode(const FileOffer& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("id");
        // The identifier's text is just hex digits and dashes, so it needs no escaping. The
        // temporary string lives until the call returns, which keeps the view on it valid.
        w.rawString(value.id.string());
        w.key("name");
        w.string(value.name);
        w.key("size");
        w.integer(value.size);
        w.endObject();
    });
}

Data encode(const FileEnd& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("id");
        w.rawString(value.id.string());
        w.endObject();
    });
}

Data encode(const FileResult& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("id");
        w.rawString(value.id.string());
        // The two optionals are independent: one, both or neither may be written, and a present
        // empty string still counts as present.
        if (value.savedName) {
            w.key("savedName");
            w.string(*value.savedName);
        }
        if (value.error) {
            w.key("error");
            w.string(*value.error);
        }
        w.endObject();
    });
}

Data encode(const AudioControl& value) {
    return write([&](JsonWriter& w) {
        w.beginObject();
        w.key("enabled");
        w.boolean(value.enabled);
        w.endObject();
    });
}

Data encode(MacCommand value) {
    // A bare JSON string: "mute" is the six bytes "mute" with both quotation marks.
    return write([&](JsonWriter& w) { w.rawString(rawValue(value)); });
}

// Decoding: required keys must be present with the right type; unknown keys are ignored.

template <>
Hello decode<Hello>(ByteView payload) {
    const Root r(payload);
    // The version is not compared with anything here; the caller gets the number the peer sent.
    return Hello{r.object.integer<std::int64_t>("protocolVersion"), r.object.string("deviceName")};
}

template <>
DisplayInfo decode<DisplayInfo>(ByteView payload) {
    const Root r(payload);
    // No range is set on the sizes here; aspectRatio answers 1.6 when either is zero or negative.
    return DisplayInfo{r.object.string("name"), r.object.integer<std::int64_t>("pixelWidth"),
                       r.object.integer<std::int64_t>("pixelHeight")};
}

template <>
MacStatus decode<MacStatus>(ByteView payload) {
    const Root r(payload);
    const Object& o = r.object;
    MacStatus v;
    // These two keys are required and the later ones go through the optional readers, so a status
    // holding just canCapture and canControl still decodes.
    v.canCapture = o.boolean("canCapture");
    v.canControl = o.boolean("canControl");
    v.allowsUnlock = o.optionalBoolean("allowsUnlock");
    // Each element gets its own Object with the path handed in, where Root starts from an empty
    // one, so a bad field can be traced to its place in the list.
    v.wakeTargets = o.optionalArray<WakeTarget>("wakeTargets", [](const Json& e, std::string path) {
        return readWakeTarget(Object(e, std::move(path)));
    });
    v.displays = o.optionalArray<DisplayOption>("displays", [](const Json& e, std::string path) {
        return readDisplayOption(Object(e, std::move(path)));
    });
    v.selectedDisplayID = o.optionalInteger<std::uint32_t>("selectedDisplayID");
    return v;
}

template <>
DisplayOption decode<DisplayOption>(ByteView payload) {
    const Root r(payload);
    return readDisplayOption(r.object);
}

template <>
DisplaySelection decode<DisplaySelection>(ByteView payload) {
    const Root r(payload);
    return DisplaySelection{r.object.integer<std::uint32_t>("displayID")};
}

template <>
WakeTarget decode<WakeTarget>(ByteView payload) {
    const Root r(payload);
    return readWakeTarget(r.object);
}

template <>
UnlockRequest decode<UnlockRequest>(ByteView payload) {
    const Root r(payload);
    return UnlockRequest{r.object.string("password")};
}

template <>
UnlockResult decode<UnlockResult>(ByteView payload) {
    const Root r(payload);
    const auto raw = r.object.string("outcome");
    if (auto outcome = unlockOutcomeFromRaw(raw)) return UnlockResult{*outcome};
    // Reached for a string outside the table, such as "Unlocked", since matching is
    // case-sensitive. An unknown outcome is an error and is not replaced by a default.
    JsonReader::fail(CodecError::Kind::dataCorrupted, "outcome", "Not a known unlock outcome.");
}

template <>
ClipboardItem decode<ClipboardItem>(ByteView payload) {
    const Root r(payload);
    // Neither key is required, so {} decodes to an item for which isEmpty() is true.
    return ClipboardItem{r.object.optionalString("text"), r.object.optionalBase64("png")};
}

template <>
FileOffer decode<FileOffer>(ByteView payload) {
    const Root r(payload);
    return FileOffer{r.object.uuid("id"), r.object.string("name"), r.object.integer<std::int64_t>("size")};
}

template <>
FileEnd decode<FileEnd>(ByteView payload) {
    const Root r(payload);
    return FileEnd{r.object.uuid("id")};
}

template <>
FileResult decode<FileResult>(ByteView payload) {
    const Root r(payload);
    return FileResult{r.object.uuid("id"), r.object.optionalString("savedName"),
                      r.object.optionalString("error")};
}

template <>
AudioControl decode<AudioControl>(ByteView payload) {
    const Root r(payload);
    return AudioControl{r.object.boolean("enabled")};
}

// The payload is a bare string and not an object, so this parses it directly instead of going
// through Root.
template <>
MacCommand decode<MacCommand>(ByteView payload) {
    const Json json = JsonReader::parse(payload);
    // Must come before get_ref, which on any other JSON type would throw the library's own
    // exception and not a CodecError.
    if (!json.is_string()) JsonReader::fail(CodecError::Kind::typeMismatch, "", "Expected a string.");
    if (auto command = macCommandFromRaw(json.get_ref<const std::string&>())) return *command;
    JsonReader::fail(CodecError::Kind::dataCorrupted, "", "Not a known command.");
}

}  // namespace quorvel::WireCodec
