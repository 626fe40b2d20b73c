// A fixture whose tests run their bodies in a fresh process of their own (FreshProcess.h) and
// capture the log there. The capture waits at teardown for the configuration store's first
// report, which comes from a thread of the store's own; in the process that only started the
// test's child no store was ever loaded, so there is nothing to wait for.
#pragma once

#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace VeyrTest {

class FreshProcessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!ranInChild_)
            firstConfigLoadReport(log_);
    }

    // The test's body and its teardown checks in a fresh process.
    template <class Body>
    void inFreshProcess(Body body)
    {
        VeyrTest::inFreshProcess(body, [&] { TearDown(); });
        ranInChild_ = true;
    }

    LogCapture log_;

private:
    bool ranInChild_ = false;
};

} // namespace VeyrTest
