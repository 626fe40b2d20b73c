// Reads, writes, reloads and logging from many threads at once: no deadlock, no data race.
// ctest-labels: unit threads
#include "common/Config.h"

#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/HoldingLogCapture.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

using namespace Veyr;

namespace {

// Ends the process with a clear message instead of hanging until the test runner's limit.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              for (int i = 0; i < seconds * 10 && !done_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (!done_) {
                  std::fprintf(stderr, "deadlock: threads did not finish\n");
                  std::_Exit(2);
              }
          })
    {
    }
    ~Watchdog()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

TEST(ConfigThreads, EightThreadsReadWriteAndLog)
{
    // The store loads its file at its first use in the process: a fresh process, so that it is this
    // test's home whose file it loads.
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        home.writeConfig("LOG_SEND_HOST=127.0.0.1\nIOD=0.07\nLOG_WRITE_TO_STDOUT=maybe\n");
        VeyrTest::LogCapture capture;
        Watchdog watchdog(90);

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 300; ++i) {
                    EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);
                    Config<ConfigKeys::logSendHost>::value();
                    Config<ConfigKeys::hardwareTagMask>::value();
                    if (t % 2 == 0) {
                        // Each writer owns its key, so its own reads must see its last write.
                        int value = t * 1000 + i;
                        if (t == 0)
                            Config<ConfigKeys::cameraRecordingMaxFileSize>::set(value);
                        else if (t == 2)
                            Config<ConfigKeys::cameraRecordingMaxFileCount>::set(value);
                        else if (t == 4)
                            Config<ConfigKeys::currentUserProfile>::set(value);
                        else
                            Config<ConfigKeys::runtimeServiceName>::set("svc" + std::to_string(value));
                    } else {
                        Log(LogLevel::Debug) << "thread " << t << " message " << i;
                    }
                }
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();

        EXPECT_EQ(Config<ConfigKeys::cameraRecordingMaxFileSize>::value(), 299);
        EXPECT_EQ(Config<ConfigKeys::cameraRecordingMaxFileCount>::value(), 2299);
        EXPECT_EQ(Config<ConfigKeys::currentUserProfile>::value(), 4299);
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "svc6299");
        std::string file = home.readConfig();
        for (const char* line : {"CAMERA_RECORDING_MAX_FILE_SIZE=299\n", "CAMERA_RECORDING_MAX_FILE_COUNT=2299\n",
                                 "CURRENT_USER_PROFILE=4299\n", "RUNTIME_SERVICE_NAME=svc6299\n", "IOD=0.07\n"})
            EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
        EXPECT_FALSE(VeyrTest::firstConfigLoadReport(capture).second.empty());
    });
}

// Readers that found a key missing see a write of it made by another thread as soon as that
// write has returned.
TEST(ConfigThreads, AWriteReachesReadersThatFoundTheKeyMissing)
{
    // A fresh process, whose home is set before the store's and the log's first threads.
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        Watchdog watchdog(90);
        std::atomic<bool> written{false};
        std::atomic<bool> stop{false};
        std::atomic<int> stale{0};
        std::atomic<int> reads{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    bool after = written.load(std::memory_order_acquire);
                    int32_t value = Config<ConfigKeys::hardwareTagMask>::value();
                    if (after && value != 5)
                        ++stale;
                    ++reads;
                }
            });
        }
        EXPECT_TRUE(VeyrTest::eventually([&] { return reads.load() > 1000; }));
        Config<ConfigKeys::hardwareTagMask>::set(5);
        written.store(true, std::memory_order_release);
        int seen = reads.load();
        EXPECT_TRUE(VeyrTest::eventually([&] { return reads.load() > seen + 1000; }));
        stop = true;
        for (auto& reader : readers)
            reader.join();
        EXPECT_EQ(stale.load(), 0);
    });
}

// A bad value of a log key is reported while the logger is being created, from several threads
// whose first messages race to create it, while the store's own first report is under way.
TEST(ConfigThreads, BadLogSettingsWhileTheLoggerStarts)
{
    // In a fresh process: its home and the log's setting go in before the log's first thread.
    VeyrTest::inFreshProcess([] {
        VeyrTest::TempHome home;
        home.writeConfig("LOG_SEND_PORT=not-a-port\n");
        VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "1");
        Watchdog watchdog(60);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                Log(LogLevel::Warning) << "starting " << t;
                Config<ConfigKeys::logSendPort>::value();
                Config<ConfigKeys::logSendPort>::value();
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(Config<ConfigKeys::logSendPort>::value(), 5395);
        EXPECT_FALSE(logsGoToStdout());
    });
}

// A write's log message goes out once the write has let go of the store: a message that takes
// its time (a slow sink, a full pipe behind standard output) holds up that write alone, never a
// read on another thread that is due to reload the file, which takes the same lock.
TEST(ConfigThreads, AReadDueToReloadNeverWaitsForAWritesLogMessage)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        home.writeConfig("IOD=0.07\n");
        VeyrTest::HoldingLogCapture capture;
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);
        VeyrTest::firstConfigLoadReport(capture);

        capture.holdNext(LogLevel::Debug, "Setting HARDWARE_TAG_MASK to 5");
        std::thread writer([] { Config<ConfigKeys::hardwareTagMask>::set(5); });
        ASSERT_TRUE(capture.waitUntilHeld()) << "the write logged nothing";
        // Past the interval after which a read reloads the file (3 s from the last load, which
        // the write made at the latest).
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        std::promise<float> read;
        std::future<float> value = read.get_future();
        std::thread reader([&read] { read.set_value(Config<ConfigKeys::iod>::value()); });
        const bool answered = value.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        capture.release();
        reader.join();
        writer.join();
        EXPECT_TRUE(answered) << "the read waited for the write's log message";
        EXPECT_EQ(value.get(), 0.07f);
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 5);
    });
}

// A reload's log message goes out once the reload has let go of the store, as a write's does: a
// read on another thread that is due to reload the file meanwhile takes the same lock and must
// not wait for that message. The reload also shows a key that was read as missing and then
// written into the file: nothing of the first read is kept once the file changed.
TEST(ConfigThreads, AReadDueToReloadNeverWaitsForAReloadsLogMessage)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        home.writeConfig("IOD=0.07\n");
        VeyrTest::HoldingLogCapture capture;
        EXPECT_EQ(Config<ConfigKeys::iod>::value(), 0.07f);
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127); // read as missing
        VeyrTest::firstConfigLoadReport(capture);
        home.writeConfig("IOD=0.08\nHARDWARE_TAG_MASK=3\n");

        // Past the interval after which a read reloads the file (3 s from the last load).
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        capture.holdNext(LogLevel::Debug, "Reloading config at ");
        std::promise<float> firstRead;
        std::future<float> first = firstRead.get_future();
        std::thread reloading([&firstRead] { firstRead.set_value(Config<ConfigKeys::iod>::value()); });
        ASSERT_TRUE(capture.waitUntilHeld()) << "the reload logged nothing";
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 3);

        // Past the interval again, from the held reload's load: the next read of a key read since
        // that load reloads too (and finds no change, which it does not log).
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        std::promise<int32_t> secondRead;
        std::future<int32_t> second = secondRead.get_future();
        std::thread reader([&secondRead] { secondRead.set_value(Config<ConfigKeys::hardwareTagMask>::value()); });
        const bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        capture.release();
        reader.join();
        reloading.join();
        EXPECT_TRUE(answered) << "the read waited for the reload's log message";
        EXPECT_EQ(second.get(), 3);
        EXPECT_EQ(first.get(), 0.08f);
    });
}
