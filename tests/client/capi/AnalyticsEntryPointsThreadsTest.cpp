// ctest-labels: unit threads
// The analytics exports on many threads at once while the generator records and the worker
// writes: events recorded, standard parameters added, flushes, and handles opened and closed
// under the callers' feet. Run under ThreadSanitizer; here every event recorded through a live
// handle must also reach a file.
#include "AnalyticsFiles.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include "common/Config.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include "client/capi/HiddenEntryPoints.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

using VeyrTest::analyticsThreads;
using VeyrTest::eventually;

namespace {

TEST(AnalyticsEntryPointsThreadsTest, CallsOnManyThreadsWhileHandlesComeAndGo)
{
    VeyrTest::LogCapture log;
    Veyr::Config<Veyr::ConfigKeys::analyticsSessionUpdateIntervalMS>::set(1);

    // Held for the whole run, so the session outlives the handles the opener churns.
    Veyr_AnalyticsSession keeper = veyr_a_0();
    ASSERT_NE(keeper, nullptr);

    // Handles the opener replaces and closes while the others use them.
    std::array<std::atomic<Veyr_AnalyticsSession>, 4> slots{};
    std::atomic<bool> stop{false};
    std::atomic<int> keeperEvents{0};
    auto pick = [&](unsigned n) -> Veyr_AnalyticsSession { return slots[n % slots.size()].load(); };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (unsigned n = 0; !stop; ++n) {
            Veyr_AnalyticsSession old = slots[n % slots.size()].exchange(veyr_a_0());
            if (old)
                veyr_a_1(old);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const std::string thread = std::to_string(t);
            for (unsigned n = 0; !stop; ++n) {
                const std::string count = std::to_string(n);
                const char* params[] = {"thread", thread.c_str(), "n", count.c_str(), nullptr};
                veyr_a_3(keeper, "Keeper", params);
                ++keeperEvents;
                veyr_a_3(pick(n), "Churned", params);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    threads.emplace_back([&] {
        for (unsigned n = 0; !stop; ++n) {
            const std::string key = "std" + std::to_string(n % 8);
            veyr_a_2(n % 2 ? keeper : pick(n), key.c_str(), std::to_string(n).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        for (unsigned n = 0; !stop; ++n) {
            veyr_a_4(n % 2 ? keeper : pick(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });

    // Long enough for the generator's second period and several written batches.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (auto& slot : slots)
        if (Veyr_AnalyticsSession old = slot.exchange(nullptr))
            veyr_a_1(old);
    // The last handle: the session ends, writing what is queued, and both threads are joined.
    veyr_a_1(keeper);
    EXPECT_TRUE(eventually([] { return analyticsThreads().empty(); }));

    int keeperSeen = 0;
    std::vector<int> updates;
    for (Veyr::Event& event : VeyrTest::allEvents()) {
        if (event.name == "Keeper")
            ++keeperSeen;
        else if (event.name == "SessionUpdate")
            updates.push_back(std::stoi(event.params["Count"]));
    }
    EXPECT_EQ(keeperSeen, keeperEvents.load());
    std::set<int> counts(updates.begin(), updates.end());
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts.size(), updates.size()) << "each count once";
    EXPECT_EQ(*counts.rbegin() + 1, static_cast<int>(counts.size())) << "counts run from 0 without a gap";

    // The only refusals are those of handles closed (or not yet made) under the caller.
    const std::set<std::string> allowed = {"Null session", "Invalid session",
                                           "veyr_AnalyticsSession_requestFlush: Null session",
                                           "veyr_AnalyticsSession_requestFlush: Invalid session"};
    for (const auto& line : log.messages()) {
        if (line.first == Veyr::LogLevel::Error) {
            EXPECT_TRUE(allowed.count(line.second)) << line.second;
        }
    }
    VeyrTest::firstConfigLoadReport(log);
}

} // namespace
