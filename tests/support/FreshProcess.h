// Runs a test's checks in a fresh process of the test binary, for tests of process-wide state
// (counters, caches, registries fixed at first use) that an earlier test of the same process
// would have changed. CTest gives every test a process of its own; a developer running the
// binary whole does not.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace VeyrTest {

// gtest's "threadsafe" death-test child starts the binary again and runs the calling test
// from its beginning, so the fixture is fresh there too. The child runs body, then finish (the
// fixture's TearDown, whose checks would otherwise be skipped by the child's exit), prints its
// own failures and ends with code 1 when there were any.
template <class Body, class Finish = void (*)()>
void inFreshProcess(Body body, Finish finish = [] {})
{
    EXPECT_EXIT(
        {
            body();
            finish();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace VeyrTest
