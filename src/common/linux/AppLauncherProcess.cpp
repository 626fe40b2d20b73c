// Starting and finding a program on Linux: fork/exec for a start, the exe links under /proc for
// a search.
#include "common/AppLauncher.h"

#include "common/ChildSignals.h"
#include "common/ExeLink.h"
#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/Paths.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Veyr {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

AppLauncherProcess::AppLauncherProcess(const std::string& path, bool launch)
    : comparablePath_(makeProgramPathComparable(path))
{
    if (launch)
        this->launch(path);
    else
        search();
}

void AppLauncherProcess::launch(const std::string& path)
{
    // Closed in the child by a successful exec (close-on-exec) or by its exit: reading the end
    // of file tells that the child runs the program, so that its exe link names it from now on.
    auto execDone = pipe();
    const char* program = path.c_str();
    pid_t child = ::fork();
    if (child == 0) {
        resetSignalsInChild();
        ::execl(program, program, static_cast<char*>(nullptr));
        // Only the exit code: the parent's exit handlers and buffers belong to the parent.
        ::_exit(10);
    }
    if (child < 0) {
        // The message gives only the value; errno, saved before the message is built, still
        // tells the caller why.
        const int error = errno;
        std::runtime_error failure("fork() failed: " + std::to_string(child));
        errno = error;
        throw failure;
    }
    pid_ = child;
    execDone.second.reset();
    char byte;
    retryOnEintr([&] { return ::read(execDone.first.get(), &byte, 1); });
    // Collects the child when it ends so that it never lingers as a zombie; waits for this
    // child only.
    std::thread([child] {
        int status = 0;
        retryOnEintr([&] { return ::waitpid(child, &status, 0); });
    }).detach();
}

void AppLauncherProcess::search()
{
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        Details::ThrowStream("Unable to open /proc");
    std::string link;
    while (dirent* entry = ::readdir(proc.get())) {
        const char* name = entry->d_name;
        const size_t nameLength = std::strlen(name);
        int32_t number = 0;
        auto parsed = std::from_chars(name, name + nameLength, number, 10);
        if (nameLength == 0 || parsed.ec != std::errc() || parsed.ptr != name + nameLength)
            continue;
        char linkPath[4096];
        int written = std::snprintf(linkPath, sizeof linkPath, "/proc/%s/exe", name);
        if (written < 0 || static_cast<size_t>(written) >= sizeof linkPath) {
            Log(LogLevel::Warning) << "Invalid pid: " << name;
            continue;
        }
        // Measured against the normalised target, not the spelling given: "dir/./prog" is
        // longer than the link of the process it names.
        if (!readExeLink(linkPath, comparablePath_.size(), link))
            continue;
        if (makePathComparable(link) == comparablePath_) {
            pid_ = number;
            return;
        }
    }
}

} // namespace Veyr
