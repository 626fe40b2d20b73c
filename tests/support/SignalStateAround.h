// The signal state a thread that takes SIGTERM through signalfd has: SIGTERM blocked in the
// calling thread and SIGINT ignored process-wide, both as they were again when it goes. Only
// for tests that start no thread of their own while it is held.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

namespace VeyrTest {

class SigtermBlockedSigintIgnored {
public:
    SigtermBlockedSigintIgnored()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        masked_ = ::pthread_sigmask(SIG_BLOCK, &blocked, &before_) == 0;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ignored_ = ::sigaction(SIGINT, &ignore, &previous_) == 0;
    }
    ~SigtermBlockedSigintIgnored() { restore(); }
    SigtermBlockedSigintIgnored(const SigtermBlockedSigintIgnored&) = delete;
    SigtermBlockedSigintIgnored& operator=(const SigtermBlockedSigintIgnored&) = delete;

    // Whether both took; a test asserts it before it relies on them.
    bool held() const { return masked_ && ignored_; }

    // Puts back what was before, once.
    void restore()
    {
        if (ignored_)
            ::sigaction(SIGINT, &previous_, nullptr);
        if (masked_)
            ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        ignored_ = masked_ = false;
    }

private:
    sigset_t before_{};
    struct sigaction previous_ = {};
    bool masked_ = false;
    bool ignored_ = false;
};

} // namespace VeyrTest
