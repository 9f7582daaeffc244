#include "platform/linux/display_id.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The ids must not change between versions: the settings keep the id of the chosen
// display, and a restart looks for that display by it.
TEST(DisplayIdFor, IsFnv1aOfTheOutputName) {
    struct Case {
        const char* name;
        std::uint32_t id;
    };
    const Case cases[] = {
        {"", 0x811c9dc5u},  // the offset basis alone
        {"a", 0xe40c292cu},
        {"foobar", 0xbf9cf968u},
    };
    for (const Case& c : cases) EXPECT_EQ(displayIdFor(c.name), c.id) << '"' << c.name << '"';
}

}  // namespace
}  // namespace quorvel
