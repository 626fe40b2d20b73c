// A fresh home directory for one test process, set in HOME before the first configuration
// access (the per-user directory is computed once per process). HOME changes only while no
// other thread runs (support/TestEnv.h): a home made while others run is only a fresh folder,
// and a test that then uses it as the configuration's home (writes or reads its configuration
// file) fails, naming the threads, since the configuration never reads that file. A home that
// became HOME stays until the process ends: the configuration keeps writing there (a fixture
// restoring its settings after the test), and a home removed earlier would be made again by
// such a write and left behind. One that did not become HOME goes with its owner.
#pragma once

#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <ftw.h>
#include <sys/syscall.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace VeyrTest {

namespace detail {

inline void removeTree(const std::string& top)
{
    ::nftw(top.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// The homes of this process not yet removed by their owners. A child that ends with exit()
// from inside a test (gtest's death-test style child, inFreshProcess) never destroys the
// fixture that made one, so they are removed at exit; a forked child's inherited entries
// belong to its parent and stay.
struct LiveHomes {
    std::mutex mutex;
    std::set<std::string> paths;
    pid_t owner = 0;

    static LiveHomes& get()
    {
        // Never destroyed: the exit handler runs after function-local statics may be gone.
        static LiveHomes* homes = [] {
            auto* made = new LiveHomes;
            made->owner = ::getpid();
            std::atexit([] {
                LiveHomes& h = get();
                std::lock_guard<std::mutex> lock(h.mutex);
                if (h.owner != ::getpid())
                    return;
                for (const auto& path : h.paths)
                    removeTree(path);
                h.paths.clear();
            });
            return made;
        }();
        return *homes;
    }
    void add(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        paths.insert(path);
    }
    void remove(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        paths.erase(path);
    }
};

// Whether the caller is the only thread, after a short wait for threads that are ending (the
// configuration store's report, say).
inline bool aloneForHome()
{
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (int tries = 0; tries < 50; ++tries) {
        if (threadsBut(self).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace detail

class TempHome {
public:
    // below: a relative path under the fresh directory that is made and becomes HOME instead,
    // for a home as long as those of containers and CI workspaces.
    explicit TempHome(const std::string& below = "")
    {
        char pattern[] = "/tmp/veyr-home-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        top_ = made;
        detail::LiveHomes::get().add(top_);
        path_ = top_;
        for (size_t at = 0; at < below.size();) {
            const size_t slash = below.find('/', at);
            const size_t end = slash == std::string::npos ? below.size() : slash;
            path_ += "/" + below.substr(at, end - at);
            ::mkdir(path_.c_str(), 0700);
            at = end + 1;
        }
        if (detail::aloneForHome()) {
            isHome_ = setEnv("HOME", path_.c_str());
        } else {
            notHome_ = "other threads ran when it was made:";
            for (pid_t tid : detail::threadsBut(static_cast<pid_t>(::syscall(SYS_gettid))))
                notHome_ += " " + std::to_string(tid) + " (" + detail::threadName(tid) + ")";
        }
    }
    ~TempHome()
    {
        if (isHome_)
            return; // removed when the process ends (LiveHomes)
        detail::removeTree(top_);
        detail::LiveHomes::get().remove(top_);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    // Where the process's configuration file is, with this home as HOME: the calls below fail the
    // calling test when it is not.
    std::string configDir() const
    {
        requireHome();
        return path_ + "/.config/veyr/";
    }
    std::string configPath() const { return configDir() + "VeyrVR.config"; }

    void writeConfig(const std::string& bytes) const
    {
        ::mkdir((path_ + "/.config").c_str(), 0755);
        ::mkdir(configDir().c_str(), 0755);
        std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    bool configExists() const { return ::access(configPath().c_str(), F_OK) == 0; }
    std::string readConfig() const
    {
        std::ifstream in(configPath(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void requireHome() const
    {
        if (!isHome_)
            ADD_FAILURE() << "TempHome: " << path_ << " is not HOME, so the process's configuration never reads "
                          << path_ << "/.config/veyr/VeyrVR.config: HOME changes only while the process runs one "
                          << "thread, and " << notHome_
                          << ". Make the home before the first object that starts threads, or in a fresh process.";
    }

    std::string top_;
    std::string path_;
    bool isHome_ = false;
    std::string notHome_ = "setting HOME failed";
};

namespace detail {
// Set once this process has awaited the store's first-load report. The store loads once per
// process, so the report comes once: a later wait, in a test of a program run whole, would
// only sit out the whole limit.
inline std::atomic<bool> configLoadReportAwaited{false};
} // namespace detail

// The grouped message of the store's first load, which comes from a thread of the store's own.
// A test that captures the log waits for it, after a read that brought the store up: a capture
// destroyed before it arrives would be written to while it is being destroyed. Where the
// process awaited it before, only the capture's lines are looked at.
inline std::pair<Veyr::LogLevel, std::string> firstConfigLoadReport(const LogCapture& capture)
{
    std::pair<Veyr::LogLevel, std::string> found{Veyr::LogLevel::Debug, ""};
    auto arrived = [&] {
        for (const auto& line : capture.lines())
            if (line.second.rfind("Loading config at ", 0) == 0) {
                found = line;
                return true;
            }
        return false;
    };
    if (detail::configLoadReportAwaited.load())
        arrived();
    else
        eventually(arrived);
    detail::configLoadReportAwaited.store(true);
    return found;
}

} // namespace VeyrTest
