// ctest-labels: threads
// The macOS configuration store read and written by several threads at once.
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/NamedThread.h"
#include "platform/macos/standin/StandInAutoreleasePool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Veyr;

// Even-numbered threads write both keys while odd-numbered ones read them, so reads overlap writes
// from four writers.
TEST(MacConfigStoreThreads, EightThreadsReadAndWriteWithoutRaces)
{
    using Buffer = Config<ConfigKeys::compositorDrawTimerBufferUS>;
    using Host = Config<ConfigKeys::logSendHost>;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(makeNamedThread("ConfigWorker" + std::to_string(t), [t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    // The number carries its writer and round: thread 6 in round 39 stores 6039.
                    // No writer can store 5000, since 5 is odd, so a reader that sees it has the
                    // default.
                    Buffer::set(t * 1000 + i);
                    Host::set("host" + std::to_string(t));
                } else {
                    // Every value a reader sees is one some writer wrote, or the default.
                    const int32_t value = Buffer::value();
                    EXPECT_TRUE(value == 5000 || (value >= 0 && value < kThreads * 1000 && value % 1000 < kRounds))
                        << value;
                    const std::string host = Host::value();
                    EXPECT_TRUE(host == "127.0.0.1" || host.rfind("host", 0) == 0) << host;
                }
            }
        }));
    }
    for (auto& thread : threads)
        thread.join();
    const int32_t last = Buffer::value();
    // Each writer stores its rounds in order, so whichever wrote last left its own final round: 39
    // after the thousands, such as 2039 or 6039.
    EXPECT_EQ(last % 1000, kRounds - 1);
    const auto counts = StandIn::autoreleasePoolCounts();
    // Compared only after the joins, when no worker can still have a pool open.
    EXPECT_EQ(counts.opened, counts.drained);
}

} // namespace
