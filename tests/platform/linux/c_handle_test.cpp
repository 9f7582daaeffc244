/*
 * Counts calls to a release function to show that CHandle runs it exactly once per owned object,
 * whether ownership ends by scope, after a move or through reset.
 */
#include "platform/linux/c_handle.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Object {
    int* releases;
};
int releaseObject(Object* object) {
    ++*object->releases;
    return 0;
}
void releaseVoid(void* object) {
    releaseObject(static_cast<Object*>(object));
}

TEST(CHandle, ReleasesItsObjectOnceAndNeverANullOne) {
    int releases = 0;
    Object object{&releases};
    {
        CHandle<Object, releaseObject> handle(&object);
        CHandle<Object, releaseObject> moved = std::move(handle);
        CHandle<Object, releaseObject> empty;
    }
    EXPECT_EQ(releases, 1);
    {
        CHandle<Object, releaseVoid> handle(&object);  // a release function taking void*, like XFree
        // Releases at once, taking the count from 1 to 2, so the scope's end must add nothing.
        handle.reset();
        EXPECT_EQ(releases, 2);
    }
    EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace quorvel
