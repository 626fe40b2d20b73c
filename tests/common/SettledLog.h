// A log capture for tests that count lines: the configuration store is brought up first (in the
// fresh home directory the test process starts with) and its first-load report, which comes from a thread of the store's
// own, is awaited and dropped, so that no line arrives late or into a capture being destroyed.
#pragma once

#include "common/Log.h"
#include "support/LogCapture.h"
#include "support/TempHome.h" // firstConfigLoadReport

namespace VeyrTest {

class SettledLog : public LogCapture {
public:
    SettledLog()
    {
        static bool settled = false; // the store loads once per process
        if (!settled) {
            Veyr::Log(Veyr::LogLevel::Debug) << "test log capture";
            firstConfigLoadReport(*this);
            settled = true;
        }
        clear();
    }
};

} // namespace VeyrTest
