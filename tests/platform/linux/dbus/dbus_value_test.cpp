/*
 * Checks how dbus::read turns D-Bus message contents into a tree of dbus::Value, and when that
 * tree's accessors convert or refuse. In the fixture tests a callback appends the body to a
 * signal, the fixture seals it, and the test reads the same message back. Each read takes the next
 * top-level value, so the order of reads follows the order of appends. The last test needs no bus:
 * it fills in values by hand and tries the edges of the number ranges.
 */
#include "platform/linux/dbus/dbus_value.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "platform/linux/dbus/sd_bus_handles.h"

namespace quorvel {
namespace {

using Kind = dbus::Value::Kind;

// sd-bus makes messages only for a started bus; one over a socket pair needs no bus
// daemon. Messages are sealed, as a received one is, and read back.
class DbusValueTest : public testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs, so fds_ must tell at
    // every step which descriptors are still ours.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        sd_bus* raw = nullptr;
        ASSERT_GE(sd_bus_new(&raw), 0);
        // The handle takes the bus before the next assertion can return, so an early exit still
        // releases it.
        bus_.reset(raw);
        // One socket end serves as both the input and the output descriptor.
        ASSERT_GE(sd_bus_set_fd(raw, fds_[0], fds_[0]), 0);
        // Without the -1, TearDown would close a descriptor that belongs to the bus.
        fds_[0] = -1;  // the bus owns it now
        ASSERT_GE(sd_bus_start(raw), 0);
    }
    void TearDown() override {
        // After a full SetUp this closes just fds_[1]. If the bus never took fds_[0], both ends
        // are closed here.
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    // A sealed message holding what `append` wrote.
    sdbus::Message message(const std::function<int(sd_bus_message*)>& append) {
        sd_bus_message* raw = nullptr;
        // These checks are EXPECT because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns one.
        EXPECT_GE(
            sd_bus_message_new_signal(bus_.get(), &raw, "/org/quorvel/Test", "org.quorvel.Test", "Values"),
            0);
        sdbus::Message m(raw);
        EXPECT_GE(append(raw), 0);
        // The arguments after the message are its serial number, 1, and a timeout of 0. sd-bus
        // refuses to read from a message that is not sealed.
        EXPECT_GE(sd_bus_message_seal(raw, 1, 0), 0);
        return m;
    }

    // -1 marks an entry that TearDown must leave alone.
    int fds_[2] = {-1, -1};
    sdbus::Bus bus_;
};

// `depth` variants, one inside the other, around a number.
int appendNestedVariants(sd_bus_message* m, int depth) {
    // Each container is opened with the signature of what it holds: "v" for an outer variant, "u"
    // for the innermost. With depth 2, i = 0 opens a variant of "v", i = 1 a variant of "u", then
    // the 7 goes in and two closes follow.
    for (int i = 0; i < depth; ++i)
        if (int r = sd_bus_message_open_container(m, 'v', i + 1 < depth ? "v" : "u"); r < 0) return r;
    int r = sd_bus_message_append(m, "u", 7u);
    // One close for each container opened; the loop stops at the first error so that r still
    // carries it to the caller.
    for (int i = 0; i < depth && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

TEST_F(DbusValueTest, ReadsEveryKindOfValue) {
    struct Case {
        const char* name;
        std::function<int(sd_bus_message*)> append;
        std::function<void(const dbus::Value&)> check;
    };
    // Each of these three helpers returns a check. The check captures the expected value by copy,
    // because the helper's own parameter is gone by the time the check runs.
    const auto isString = [](const char* text) {
        return [text](const dbus::Value& v) {
            EXPECT_EQ(v.kind, Kind::string);
            EXPECT_EQ(v.text, text);
        };
    };
    const auto isUnsigned = [](std::uint64_t u) {
        return [u](const dbus::Value& v) {
            EXPECT_EQ(v.kind, Kind::unsignedInt);
            EXPECT_EQ(v.u, u);
        };
    };
    const auto isSigned = [](std::int64_t i) {
        return [i](const dbus::Value& v) {
            EXPECT_EQ(v.kind, Kind::signedInt);
            EXPECT_EQ(v.i, i);
        };
    };
    // sd_bus_message_append takes variable arguments, so nothing converts them to the signature:
    // each must already have the width its letter calls for, hence the explicit types and
    // suffixes. The integer cases sit mostly at the ends of their ranges, where a lost sign or
    // cut-off high bits would show.
    const Case cases[] = {
        {"string", [](auto m) { return sd_bus_message_append(m, "s", "screen"); }, isString("screen")},
        {"object path", [](auto m) { return sd_bus_message_append(m, "o", "/org/a/b"); },
         isString("/org/a/b")},
        {"signature", [](auto m) { return sd_bus_message_append(m, "g", "a{sv}"); }, isString("a{sv}")},
        {"byte", [](auto m) { return sd_bus_message_append(m, "y", std::uint8_t(200)); }, isUnsigned(200)},
        {"uint16", [](auto m) { return sd_bus_message_append(m, "q", std::uint16_t(65535)); },
         isUnsigned(65535)},
        {"uint32", [](auto m) { return sd_bus_message_append(m, "u", 4294967295u); },
         isUnsigned(4294967295u)},
        {"uint64",
         [](auto m) { return sd_bus_message_append(m, "t", std::numeric_limits<std::uint64_t>::max()); },
         isUnsigned(std::numeric_limits<std::uint64_t>::max())},
        {"int16", [](auto m) { return sd_bus_message_append(m, "n", std::int16_t(-32768)); },
         isSigned(-32768)},
        {"int32",
         [](auto m) { return sd_bus_message_append(m, "i", std::numeric_limits<std::int32_t>::min()); },
         isSigned(std::numeric_limits<std::int32_t>::min())},
        {"int64",
         [](auto m) { return sd_bus_message_append(m, "x", std::numeric_limits<std::int64_t>::min()); },
         isSigned(std::numeric_limits<std::int64_t>::min())},
        {"boolean", [](auto m) { return sd_bus_message_append(m, "b", 1); },
         [](const dbus::Value& v) {
             EXPECT_EQ(v.kind, Kind::boolean);
             EXPECT_TRUE(v.b);
         }},
        {"double", [](auto m) { return sd_bus_message_append(m, "d", 0.25); },
         [](const dbus::Value& v) {
             EXPECT_EQ(v.kind, Kind::real);
             // 0.25 is exact in binary, so comparing with plain equality is sound.
             EXPECT_EQ(v.d, 0.25);
         }},
        {"variants are read through", [](auto m) { return appendNestedVariants(m, 2); }, isUnsigned(7)},
        {"array", [](auto m) { return sd_bus_message_append(m, "ai", 3, -1, 0, 1); },
         [](const dbus::Value& v) {
             // A failed ASSERT inside a check leaves only that lambda; it protects the indexing
             // below, and the loop goes on to the next case.
             ASSERT_EQ(v.kind, Kind::array);
             // The 3 in the append call is the element count; the elements are -1, 0 and 1.
             ASSERT_EQ(v.items.size(), 3u);
             EXPECT_EQ(v.items[0].i, -1);
             EXPECT_EQ(v.items[2].i, 1);
         }},
        {"empty array", [](auto m) { return sd_bus_message_append(m, "as", 0); },
         [](const dbus::Value& v) {
             // An empty array still has its own kind, unlike the none that a failed read leaves.
             EXPECT_EQ(v.kind, Kind::array);
             EXPECT_TRUE(v.items.empty());
         }},
        {"structure", [](auto m) { return sd_bus_message_append(m, "(is)", 5, "five"); },
         [](const dbus::Value& v) {
             ASSERT_EQ(v.kind, Kind::structure);
             ASSERT_EQ(v.items.size(), 2u);
             EXPECT_EQ(v.items[0].i, 5);
             EXPECT_EQ(v.items[1].text, "five");
         }},
        {"dictionary with string keys",
         [](auto m) { return sd_bus_message_append(m, "a{sv}", 2, "token", "s", "abc", "devices", "u", 3u); },
         [](const dbus::Value& v) {
             ASSERT_EQ(v.kind, Kind::dict);
             // The 2 in the append call counts entries. Each variant is given as its signature and
             // then its value: "s", "abc" and "u", 3.
             ASSERT_EQ(v.entries.size(), 2u);
             ASSERT_TRUE(v.find("token"));
             EXPECT_EQ(v.find("token")->asString(), "abc");
             EXPECT_EQ(v.find("devices")->asUInt32(), 3u);
             // An absent key gives a null pointer, so callers have to test the result before using
             // it.
             EXPECT_FALSE(v.find("absent"));
         }},
        {"dictionary with other keys is an array of pairs",
         [](auto m) { return sd_bus_message_append(m, "a{us}", 1, 9u, "nine"); },
         [](const dbus::Value& v) {
             ASSERT_EQ(v.kind, Kind::array);
             ASSERT_EQ(v.items.size(), 1u);
             // Each pair keeps its key at index 0 and its value at index 1.
             ASSERT_EQ(v.items[0].items.size(), 2u);
             EXPECT_EQ(v.items[0].items[0].u, 9u);
             EXPECT_EQ(v.items[0].items[1].text, "nine");
             // find matches keys of a dictionary; "nine" is present here, but only as a value in
             // an array.
             EXPECT_FALSE(v.find("nine"));
         }},
    };
    for (const Case& c : cases) {
        // The checks do not know which case they run for, so the trace adds the name to their
        // failures.
        SCOPED_TRACE(c.name);
        const sdbus::Message m = message(c.append);
        dbus::Value value;
        // Unlike an ASSERT inside a check, this one ends the whole test, and the remaining cases
        // do not run.
        ASSERT_TRUE(dbus::read(m.get(), value));
        c.check(value);
    }
}

// The results of a screen-sharing portal's Start: streams with their properties.
TEST_F(DbusValueTest, ReadsAPortalsResultsDictionary) {
    const sdbus::Message m = message([](sd_bus_message* m) {
        // Each step runs only if the one before succeeded, so r ends as the first error, which
        // message() reports.
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "restore_token", "s", "t-1");
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "streams");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(ua{sv})");
        // After the signature come 1 array element, its number 42 and 3 properties. Each property
        // is a key, a variant signature and the values it needs, so "(ii)" takes two integers.
        if (r >= 0)
            r = sd_bus_message_append(m, "a(ua{sv})", 1, 42u, 3, "id", "s", "0", "position", "(ii)", -1920, 0,
                                      "size", "(ii)", 1920, 1080);
        // Still open here, from the inside out, are the variant, the dictionary entry and the
        // outer array.
        for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
        return r;
    });
    dbus::Value results;
    ASSERT_TRUE(dbus::read(m.get(), results));
    EXPECT_EQ(results.find("restore_token")->asString(), "t-1");
    const dbus::Value* streams = results.find("streams");
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->kind, Kind::array);
    ASSERT_EQ(streams->items.size(), 1u);
    const dbus::Value& stream = streams->items[0];
    // A stream is a structure of two fields: the number at index 0 and the dictionary of
    // properties at index 1.
    ASSERT_EQ(stream.items.size(), 2u);
    EXPECT_EQ(stream.items[0].asUInt32(), 42u);
    const dbus::Value* position = stream.items[1].find("position");
    ASSERT_TRUE(position);
    ASSERT_EQ(position->items.size(), 2u);
    // Positions can be negative and must be read as signed; asUInt32 has no result for -1920.
    EXPECT_EQ(position->items[0].asInt32(), -1920);
    EXPECT_EQ(stream.items[1].find("size")->items[1].asInt32(), 1080);
}

TEST_F(DbusValueTest, ReadsOneValueAtATimeAndFailsPastTheEndOrTooDeep) {
    const sdbus::Message pair = message([](auto m) { return sd_bus_message_append(m, "us", 2u, "rest"); });
    // One Value serves all the reads below, so anything left over from an earlier read would show
    // up in a later check.
    dbus::Value value;
    ASSERT_TRUE(dbus::read(pair.get(), value));
    EXPECT_EQ(value.u, 2u);
    ASSERT_TRUE(dbus::read(pair.get(), value));
    EXPECT_EQ(value.text, "rest");
    EXPECT_FALSE(dbus::read(pair.get(), value));
    EXPECT_EQ(value.kind, Kind::none) << "a failed read leaves no stale value";

    // A peer may nest variants without end; the reader stops at sixteen levels.
    const sdbus::Message deepest = message([](auto m) { return appendNestedVariants(m, 16); });
    EXPECT_TRUE(dbus::read(deepest.get(), value));
    EXPECT_EQ(value.u, 7u);
    // One level past the limit the read as a whole fails, although the number inside is the same
    // 7.
    const sdbus::Message tooDeep = message([](auto m) { return appendNestedVariants(m, 17); });
    EXPECT_FALSE(dbus::read(tooDeep.get(), value));
}

TEST(DbusValue, NumbersConvertOnlyWhenTheyFit) {
    // Only the field that belongs to the kind is set, as the accessors choose by kind.
    const auto unsignedValue = [](std::uint64_t u) {
        dbus::Value v;
        v.kind = Kind::unsignedInt;
        v.u = u;
        return v;
    };
    const auto signedValue = [](std::int64_t i) {
        dbus::Value v;
        v.kind = Kind::signedInt;
        v.i = i;
        return v;
    };
    struct Case {
        const char* name;
        dbus::Value value;
        std::optional<std::uint32_t> asUInt32;
        std::optional<std::int32_t> asInt32;
    };
    // What counts is the number, not the kind that holds it: a signed 0xFFFFFFFF is 4294967295,
    // which fits uint32 but not int32. Likewise -1 has no unsigned result instead of wrapping
    // round to 4294967295. INT32_MIN - 1 is widened to 64 bits before the subtraction, which would
    // overflow in 32.
    const Case cases[] = {
        {"unsigned 0", unsignedValue(0), 0u, 0},
        {"unsigned INT32_MAX", unsignedValue(0x7FFFFFFF), 0x7FFFFFFFu, 0x7FFFFFFF},
        {"unsigned INT32_MAX + 1", unsignedValue(0x80000000u), 0x80000000u, std::nullopt},
        {"unsigned UINT32_MAX", unsignedValue(0xFFFFFFFFu), 0xFFFFFFFFu, std::nullopt},
        {"unsigned UINT32_MAX + 1", unsignedValue(0x100000000u), std::nullopt, std::nullopt},
        {"signed -1", signedValue(-1), std::nullopt, -1},
        {"signed INT32_MIN", signedValue(std::numeric_limits<std::int32_t>::min()), std::nullopt,
         std::numeric_limits<std::int32_t>::min()},
        {"signed INT32_MIN - 1", signedValue(std::int64_t(std::numeric_limits<std::int32_t>::min()) - 1),
         std::nullopt, std::nullopt},
        {"signed UINT32_MAX", signedValue(0xFFFFFFFF), 0xFFFFFFFFu, std::nullopt},
        {"signed UINT32_MAX + 1", signedValue(0x100000000), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.asUInt32(), c.asUInt32) << c.name;
        EXPECT_EQ(c.value.asInt32(), c.asInt32) << c.name;
        // Numbers are not formatted as text either, so asString is empty for every case.
        EXPECT_EQ(c.value.asString(), std::nullopt) << c.name;
    }
    dbus::Value text;
    text.kind = Kind::string;
    text.text = "7";
    EXPECT_EQ(text.asString(), "7");
    EXPECT_EQ(text.asUInt32(), std::nullopt) << "a number in a string is no number";
    EXPECT_EQ(text.asInt32(), std::nullopt);
}

}  // namespace
}  // namespace quorvel
