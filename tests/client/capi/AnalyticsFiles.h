// What the analytics exports lead to, for their tests: every event in the finished files, and
// the analytics threads running in this process (the session tests' readers underneath).
#pragma once

#include "client/analytics/SessionFiles.h"

#include <fstream>
#include <string>
#include <vector>

namespace VeyrTest {

// Every event of every finished file in the analytics directory.
inline std::vector<Veyr::Event> allEvents()
{
    std::vector<Veyr::Event> events;
    for (Veyr::EventBatch& batch : EventFiles().takeNew())
        for (Veyr::Event& event : batch)
            events.push_back(std::move(event));
    return events;
}

// The analytics threads, by the names the kernel holds ("AnalyticsGenEvents" cut to 15
// characters). The test binary's own name may start the same way, so only these two count.
// A thread that ends while its name is read reads as no name: getline, unlike a stream
// iterator, turns the failed read of its vanished "comm" into a failed stream, not a throw.
inline std::vector<std::string> analyticsThreads()
{
    std::vector<std::string> names;
    for (const std::string& task : directoryEntries("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + task + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "AnalyticsThread" || name == "AnalyticsGenEve")
            names.push_back(name);
    }
    return names;
}

} // namespace VeyrTest
