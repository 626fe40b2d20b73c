// What a live analytics session leaves on disk, read back for the session's tests: the event
// files in the analytics directory, decoded, and the threads the session runs.
#pragma once

#include "client/analytics/AnalyticsEvent.h"
#include "common/Paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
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

// Decodes a whole event file; throws on anything but an exact fit.
inline Veyr::EventBatch decodeEventFile(const std::string& bytes)
{
    size_t at = 0;
    auto take = [&](size_t n) {
        if (bytes.size() - at < n)
            throw std::runtime_error("event file cut short");
        std::string piece = bytes.substr(at, n);
        at += n;
        return piece;
    };
    auto count = [&] {
        const std::string two = take(2);
        return static_cast<size_t>(static_cast<uint8_t>(two[0]) | static_cast<uint8_t>(two[1]) << 8);
    };
    auto text = [&] { return take(count()); };
    if (take(4) != "VAE0")
        throw std::runtime_error("no magic");
    Veyr::EventBatch events(count());
    for (auto& event : events) {
        event.name = text();
        for (size_t n = count(); n > 0; --n) {
            std::string key = text();
            event.params[key] = text();
        }
    }
    if (at != bytes.size())
        throw std::runtime_error("bytes after the last event");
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
            batches.push_back(decodeEventFile(readWholeFile(analyticsPath() + "/" + name)));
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

// The kernel's names of this process's threads.
inline std::multiset<std::string> threadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : directoryEntries("/proc/self/task")) {
        std::string comm = readWholeFile("/proc/self/task/" + task + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.insert(comm);
    }
    return names;
}

} // namespace VeyrTest
