#pragma once

#include <gtest/gtest.h>

namespace zeltest {

// Whether a real peer that is missing (tinyproxy, curl, python3, its Ice
// module, a program of this build) fails the test instead of skipping it:
// ZEL_REQUIRE_PEERS=1. scripts/test sets it after installing every peer,
// so there a missing install step is red rather than quietly skipped.
bool PeersRequired();

}  // namespace zeltest

// Skips the test for a missing peer, or fails it where peers are required;
// like GTEST_SKIP it returns from the calling function.
#define ZEL_SKIP_FOR_MISSING_PEER(why)                                  \
    do {                                                                \
        if (::zeltest::PeersRequired()) {                               \
            GTEST_FAIL() << why << " (and ZEL_REQUIRE_PEERS is set)";   \
        }                                                               \
        GTEST_SKIP() << why;                                            \
    } while (0)
