// Runs a test's checks in a fresh process of the test binary, for tests of process-wide state
// (counters, caches, registries fixed at first use) that an earlier test of the same process
// would have changed. CTest gives every test a process of its own; a developer running the
// binary whole does not.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace VeyrTest {

namespace FreshProcessDetail {

// gtest forwards no events from a death-test child, so its failures would reach no output:
// written to stderr, they become the message the parent prints with its own failure.
inline void printChildFailures()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test)
        return;
    const ::testing::TestResult& result = *test->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: Failure in the fresh process\n%s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
    }
    std::fflush(stderr);
}

} // namespace FreshProcessDetail

// gtest's "threadsafe" death-test child starts the binary again and runs the calling test
// from its beginning, so the fixture is fresh there too. The child runs body, then finish (the
// fixture's TearDown, whose checks would otherwise be skipped by the child's exit), prints its
// own failures to stderr and ends with code 1 when there were any.
template <class Body, class Finish = void (*)()>
void inFreshProcess(Body body, Finish finish = [] {})
{
    EXPECT_EXIT(
        {
            body();
            finish();
            FreshProcessDetail::printChildFailures();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace VeyrTest
