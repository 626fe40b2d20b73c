// Threads started by makeNamedThread carry their name.
// ctest-labels: threads
#include "common/NamedThread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <unistd.h>

TEST(NamedThread, KernelKeepsFifteenBytes)
{
    std::string seen;
    std::string comm;
    int sum = 0;
    auto t = Veyr::makeNamedThread(
        "ClientHeartbeatThread",
        [&](int a, int b) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen = name;
            // What ps and top show: the kernel's own copy, ending with a line feed.
            std::ifstream file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
            comm.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            sum = a + b;
        },
        2, 3);
    t.join();
    EXPECT_EQ(seen, "ClientHeartbeat");
    EXPECT_EQ(comm, "ClientHeartbeat\n");
    EXPECT_EQ(sum, 5);
}
