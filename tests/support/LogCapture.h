// Collects every message the library logs while it exists (a real LogSink).
#pragma once

#include "common/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace VeyrTest {

class LogCapture : public Veyr::LogSink {
public:
    void receive(Veyr::LogLevel level, std::chrono::system_clock::time_point, const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }

    std::vector<std::pair<Veyr::LogLevel, std::string>> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Virtual: fixtures hold captures, and a derived capture, through owners of this type.
    virtual ~LogCapture() { stopReceiving(); }

    // Messages other than the logger's greeting and the configuration store's first-load
    // report, which arrive whenever a process first logs or reads a setting.
    std::vector<std::pair<Veyr::LogLevel, std::string>> messages() const
    {
        auto all = lines();
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const auto& l) {
                                     return l.second.rfind("New log client ", 0) == 0 ||
                                            l.second.rfind("Loading config at ", 0) == 0;
                                 }),
                  all.end());
        return all;
    }

    // Those of messages() that start with the prefix (a subsystem's tag, a search's opening), in
    // order.
    std::vector<std::pair<Veyr::LogLevel, std::string>> messagesStartingWith(const std::string& prefix) const
    {
        auto found = messages();
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const auto& l) { return l.second.rfind(prefix, 0) != 0; }),
                    found.end());
        return found;
    }

    // How many of messages() read exactly the text, at any level.
    size_t count(const std::string& text) const
    {
        const auto all = messages();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.second == text; }));
    }

    bool contains(Veyr::LogLevel level, const std::string& text) const
    {
        for (const auto& l : lines())
            if (l.first == level && l.second == text)
                return true;
        return false;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Veyr::LogLevel, std::string>> lines_;
};

} // namespace VeyrTest
