// Threads started by makeNamedThread carry their name.
// ctest-labels: threads
#include "common/NamedThread.h"

#include <gtest/gtest.h>

#include <pthread.h>

TEST(NamedThread, KernelKeepsFifteenBytes)
{
    std::string seen;
    int sum = 0;
    auto t = Veyr::makeNamedThread(
        "ClientHeartbeatThread",
        [&](int a, int b) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen = name;
            sum = a + b;
        },
        2, 3);
    t.join();
    EXPECT_EQ(seen, "ClientHeartbeat");
    EXPECT_EQ(sum, 5);
}
