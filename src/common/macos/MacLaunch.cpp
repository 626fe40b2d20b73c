// Starting programs as children and finding running ones on the macOS side: fork and exec for
// a start, the system's process table and each process's executable path for a search.
#include "common/AppLauncher.h"
#include "common/OpenFile.h"

#include "common/ChildSignals.h"
#include "common/Paths.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/macos/ProcessServices.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Veyr {

namespace {

// The message gives only the value fork returned; errno, saved before the message is built,
// still tells the caller why.
[[noreturn]] void throwForkFailed(pid_t result)
{
    const int error = errno;
    std::runtime_error failure("fork() failed: " + std::to_string(result));
    errno = error;
    throw failure;
}

// The child of a fork in a possibly threaded host runs only exec and _exit: exit would run the
// host's exit handlers and flush its buffered output a second time.
int32_t launchDetached(const std::string& path)
{
    const char* program = path.c_str();
    pid_t child = ::fork();
    if (child == 0) {
        resetSignalsInChild();
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(10);
    }
    if (child < 1)
        throwForkFailed(child);
    // Holds only the process id, so the launcher may be gone long before the child ends.
    std::thread([child] {
        int status = 0;
        retryOnEintr([&] { return ::waitpid(child, &status, 0); });
    }).detach();
    return child;
}

int32_t findRunning(const std::string& comparablePath)
{
    const MacPlatform::ProcessRecordLayout layout = MacPlatform::processRecordLayout();
    size_t bytes = 0;
    if (MacPlatform::readProcessTable(nullptr, &bytes) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("sysctl error ") << err;
    }
    if (bytes % layout.recordSize != 0)
        Details::ThrowStream("process buffer length error");
    std::vector<unsigned char> table(bytes);
    if (table.empty())
        return 0;
    // Fails when the table grew past the room the size query gave between the two calls.
    if (MacPlatform::readProcessTable(table.data(), &bytes) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("sysctl error ") << err;
    }
    const size_t records = std::min(bytes, table.size()) / layout.recordSize;
    for (size_t i = 0; i < records; ++i) {
        int32_t pid = 0;
        // Copied out: the records are bytes the system wrote, with no alignment promised here.
        std::memcpy(&pid, table.data() + i * layout.recordSize + layout.pidOffset, sizeof(pid));
        std::array<char, 4097> executable{};
        // A process that ended meanwhile, or one of another user, has no readable path.
        if (MacPlatform::processExecutablePath(pid, executable.data(), 4096) <= 0)
            continue;
        if (makePathComparable(executable.data()) == comparablePath)
            return pid;
    }
    return 0;
}

} // namespace

void OpenFile(const std::string& path)
{
    // Built before forking: the child must not allocate.
    const std::string program = std::string("/usr/bin/") + "open";
    std::string pathArg = path;
    char name[] = "open";
    char* const argv[] = {name, &pathArg[0], nullptr};
    pid_t child = ::fork();
    if (child == -1) {
        const SysErr error = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("fork: ") << error;
    }
    if (child == 0) {
        // The intermediate child starts the opener and ends at once, so the opener is adopted
        // by init (which reaps it) and the caller only waits for this short-lived process. With
        // posix_spawn, which runs no fork handlers: fork would run the host's here, in a child of
        // a possibly multi-threaded process, where one waiting for a lock another thread held
        // would never return, and the caller would wait for ever.
        // The opener inherits the signal state this child has after the reset.
        resetSignalsInChild();
        pid_t opener = -1;
        ::_exit(::posix_spawn(&opener, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? 0 : 1);
    }
    int status = 0;
    retryOnEintr([&] { return ::waitpid(child, &status, 0); });
}

AppLauncherProcess::AppLauncherProcess(const std::string& path, bool launch)
    : comparablePath_(makeProgramPathComparable(path))
{
    pid_ = launch ? launchDetached(path) : findRunning(comparablePath_);
}

} // namespace Veyr
