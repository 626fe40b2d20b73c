// Copies of the helper programs in a private directory, for the launcher tests: each test gets
// its own file names, so that searches by path never see another test's processes.
#pragma once

#include "common/AppLauncher.h"
#include "common/Paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VeyrTest {

inline std::string helperProgram(const std::string& name) { return std::string(VEYR_TEST_BINARY_DIR) + "/testhelpers/" + name; }

// Copies a file and makes it executable.
inline void copyProgram(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    ASSERT_TRUE(in.good() || in.eof()) << from;
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0) << to;
}

// Removes the copies and SIGKILLs whatever still runs them.
class ProgramCopies {
public:
    std::string add(const std::string& directory, const std::string& name, const std::string& helper = "veyr_test_sleeper")
    {
        std::string path = directory + "/" + name;
        copyProgram(helperProgram(helper), path);
        paths_.push_back(path);
        return path;
    }
    ~ProgramCopies()
    {
        for (const auto& path : paths_) {
            for (int i = 0; i < 10; ++i) {
                int32_t pid = Veyr::AppLauncherProcess(path, false).pid();
                if (pid == 0)
                    break;
                ::kill(pid, SIGKILL);
                ::usleep(20000);
            }
            ::unlink(path.c_str());
        }
    }

private:
    std::vector<std::string> paths_;
};

// A copy of the sleeper helper beside the test executable, where the service launcher looks for
// services, under the prefix and this process's id: no other test process finds it.
class ServiceCopy {
public:
    explicit ServiceCopy(const std::string& prefix)
        : name_(prefix + std::to_string(::getpid())), path_(copies_.add(executableDirectory(), name_))
    {
    }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    static std::string executableDirectory()
    {
        const std::string directory = Veyr::ExePath(false);
        return directory.substr(0, directory.size() - 1); // without the trailing slash
    }

    ProgramCopies copies_;
    std::string name_;
    std::string path_;
};

namespace TempDirDetail {

// The folders this process made, removed with what they hold when it ends: a test's fresh
// process makes its own in its fixture's SetUp and ends with exit() inside the test, before its
// TearDown. A forked child's inherited entries belong to its parent.
struct Made {
    std::mutex mutex;
    std::vector<std::string> dirs;
    pid_t owner = ::getpid();
};

inline Made& made()
{
    // Never destroyed: the exit handler runs after function-local statics may be gone.
    static Made* const folders = [] {
        auto* m = new Made;
        std::atexit([] {
            Made& f = made();
            std::lock_guard<std::mutex> lock(f.mutex);
            if (f.owner != ::getpid())
                return;
            for (const std::string& dir : f.dirs)
                ::nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
                       16, FTW_DEPTH | FTW_PHYS);
        });
        return m;
    }();
    return *folders;
}

} // namespace TempDirDetail

// How many processes run the program at the path: those whose exe link names it.
inline int countProcessesRunning(const std::string& path)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char target[4096];
        const ssize_t length = ::readlink(("/proc/" + name + "/exe").c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
            ++count;
    }
    return count;
}

inline std::string makeTempDir()
{
    char pattern[] = "/tmp/veyr-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir)
        return "";
    TempDirDetail::Made& made = TempDirDetail::made();
    std::lock_guard<std::mutex> lock(made.mutex);
    made.dirs.push_back(dir);
    return dir;
}

} // namespace VeyrTest
