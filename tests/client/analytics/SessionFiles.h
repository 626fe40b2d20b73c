// What a live analytics session leaves on disk, read back for the session's tests: the event
// files that each step adds to the analytics directory, and the threads the session runs.
#pragma once

#include "client/analytics/AnalyticsEvent.h"
#include "client/analytics/EventFileReader.h"
#include "common/Paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace VeyrTest {

inline std::string analyticsPath() { return Veyr::CommonAppDataPath(false) + "Analytics"; }

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> directoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A whole event file as the session's events, strictly decoded (keys in order, nothing left over).
inline Veyr::EventBatch decodeSessionFile(const std::string& bytes)
{
    Veyr::EventBatch events;
    for (const auto& decoded : decodeEventFile(bytes))
        events.push_back(Veyr::Event{decoded.name, decoded.paramMap()});
    return events;
}

// Remembers the event files already seen, so that each step of a test sees only its own.
class EventFiles {
public:
    // The finished files that appeared since the last call, decoded.
    std::vector<Veyr::EventBatch> takeNew()
    {
        std::vector<Veyr::EventBatch> batches;
        for (const auto& name : directoryEntries(analyticsPath())) {
            if (name.rfind("events-", 0) != 0 || !seen_.insert(name).second)
                continue;
            batches.push_back(decodeSessionFile(readWholeFile(analyticsPath() + "/" + name)));
        }
        return batches;
    }

private:
    std::set<std::string> seen_;
};

inline std::vector<std::string> eventNames(const Veyr::EventBatch& batch)
{
    std::vector<std::string> names;
    for (const auto& event : batch)
        names.push_back(event.name);
    return names;
}

// The kernel's names of this process's threads. A thread that ends between the listing and the
// reading of its name is left out: reading the name of a task that has gone fails.
inline std::multiset<std::string> threadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : directoryEntries("/proc/self/task")) {
        std::string comm;
        try {
            comm = readWholeFile("/proc/self/task/" + task + "/comm");
        } catch (const std::exception&) {
            continue;
        }
        if (comm.empty())
            continue;
        if (comm.back() == '\n')
            comm.pop_back();
        names.insert(comm);
    }
    return names;
}

} // namespace VeyrTest
