// A log capture that can hold up the next message of one level that starts with a given text, in
// the thread that logs it, until the test lets it go on. Messages reach the sink one at a time,
// so while one is held every other message of the process waits for it too: a test that holds
// one logs nothing meanwhile on the thread that will let it go.
#pragma once

#include "support/LogCapture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace VeyrTest {

class HoldingLogCapture : public LogCapture {
public:
    ~HoldingLogCapture() override { stopReceiving(); }

    void receive(Veyr::LogLevel level, std::chrono::system_clock::time_point time, const std::string& message) override
    {
        {
            std::unique_lock<std::mutex> lock(holdMutex_);
            if (holding_ && level == level_ && message.rfind(prefix_, 0) == 0) {
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !holding_; });
            }
        }
        LogCapture::receive(level, time, message);
    }

    void holdNext(Veyr::LogLevel level, const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(holdMutex_);
        holding_ = true;
        held_ = false;
        level_ = level;
        prefix_ = prefix;
    }
    // Whether the message came within 30 seconds.
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(holdMutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(holdMutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    std::mutex holdMutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool held_ = false;
    Veyr::LogLevel level_ = Veyr::LogLevel::Debug;
    std::string prefix_;
};

} // namespace VeyrTest
