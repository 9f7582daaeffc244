#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::test {

// True when scripts/test-env said its services are required: a missing one then
// fails the test instead of skipping it.
inline bool servicesRequired() {
    const char* v = std::getenv("QUORVEL_REQUIRE_SERVICES");
    return v && std::string(v) == "1";
}

// Use at the top of an integration test:
//   QUORVEL_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "an X display");
#define QUORVEL_REQUIRE_SERVICE(available, what)                                   \
    do {                                                                           \
        if (!(available)) {                                                        \
            if (::quorvel::test::servicesRequired()) FAIL() << "missing " << what; \
            GTEST_SKIP() << "no " << what;                                         \
        }                                                                          \
    } while (0)

}  // namespace quorvel::test
