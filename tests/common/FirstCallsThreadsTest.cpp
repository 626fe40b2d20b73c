// The configuration store and the logger made at once by a process's first calls: a thread
// that writes a setting (making the store, whose load report is logged from a thread of its own,
// and the per-user directory, whose making is logged under the store's lock), a thread that logs
// its first line (making the logger, which reads its settings from the store) and a thread that
// reads a setting. Each round starts a process of its own (support/ChildProcess.h), in which
// nothing of the library has been made yet; under ThreadSanitizer a lock order that can deadlock
// ends the process, though the round did not deadlock.
// ctest-labels: threads
#include "LogChildChecks.h"

#include "common/Config.h"
#include "common/Log.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;

namespace {

constexpr char kFirstCallsVariable[] = "VEYR_TEST_FIRST_CALLS";

void writeSetting() { Config<ConfigKeys::runtimeIPCPort>::set("$VEYR$FirstCalls"); }

void logLine() { Log(LogLevel::Debug) << "a first call's line"; }

void readSetting() { (void)Config<ConfigKeys::logSendPort>::value(); }

// The calls each thread makes first, all threads released at once.
std::vector<std::vector<std::function<void()>>> threadsOf(const std::string& kind)
{
    if (kind == "write")
        return {{writeSetting, logLine}};
    if (kind == "write-log")
        return {{writeSetting}, {logLine}};
    if (kind == "log-read-write")
        return {{logLine}, {readSetting}, {writeSetting}};
    return {};
}

VEYR_CHILD_MAIN(FirstCalls)
{
    const char* kind = std::getenv(kFirstCallsVariable);
    VeyrTest::answerParent(VeyrTest::runAtOnce(threadsOf(kind ? kind : "")) ? "done" : "no such case");
}

} // namespace

// Pins the logger's creation lock held while the logger read its settings from the store: the
// store's making and its writes log under the store's locks, so a thread making the logger and
// one making or writing the store could each wait for the other.
TEST(FirstCallsTest, TheStoreAndTheLoggerMadeAtOnceWaitForNeitherOther)
{
    struct Case {
        const char* kind;
        int rounds;
    };
    for (const Case& c : {Case{"write", 3}, Case{"write-log", 6}, Case{"log-read-write", 6}}) {
        for (int round = 0; round < c.rounds; ++round) {
            VeyrTest::ChildProcess process("FirstCalls", {std::string(kFirstCallsVariable) + "=" + c.kind});
            const std::string answer = process.answer(60000);
            if (answer.empty() && process.pid() > 0)
                ::kill(process.pid(), SIGKILL);
            EXPECT_EQ(answer, "done") << c.kind << ", round " << round;
            EXPECT_EQ(process.wait(), 0) << c.kind << ", round " << round;
        }
    }
}
