// Launching and finding programs by path on Linux: fork/exec for a start, the exe links under
// /proc for a search.
#include "common/AppLauncher.h"

#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/Paths.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Veyr {

namespace {

// The kernel's suffix on the exe link of a process whose executable was replaced or removed.
constexpr char deletedMarker[] = " (deleted)";
constexpr size_t deletedMarkerLength = sizeof deletedMarker - 1;

// The exe link of a process as the executable's path, or false when it cannot be read or is
// shorter than minLength.
bool readExeLink(const char* linkPath, size_t minLength, std::string& out)
{
    char buffer[4095];
    ssize_t length = ::readlink(linkPath, buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) < minLength)
        return false;
    out.assign(buffer, static_cast<size_t>(length));
    if (out.size() > deletedMarkerLength &&
        out.compare(out.size() - deletedMarkerLength, deletedMarkerLength, deletedMarker) == 0)
        out.resize(out.size() - deletedMarkerLength);
    return true;
}

// Whether the process still runs the program: a process id is reused once its process has
// been collected, and a stale id must not get another program's signal.
bool processRunsProgram(int32_t pid, const std::string& comparablePath)
{
    std::string linkPath = "/proc/" + std::to_string(pid) + "/exe";
    std::string link;
    if (!readExeLink(linkPath.c_str(), 1, link))
        return false;
    return makePathComparable(link) == comparablePath;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

AppLauncherProcess::AppLauncherProcess(const std::string& path, bool launch)
    : comparablePath_(makePathComparable(path))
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
        ::execl(program, program, static_cast<char*>(nullptr));
        // Only the exit code: the parent's exit handlers and buffers belong to the parent.
        ::_exit(10);
    }
    if (child < 0)
        Details::ThrowStream("fork() failed: ") << static_cast<int>(child);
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

bool AppLauncherProcess::IsRunning() const
{
    if (pid_ == 0)
        return false;
    errno = 0;
    if (::kill(pid_, 0) == 0)
        return true;
    SysErr err = SysErr::getLastErrorIfExists();
    if (err.is(ESRCH))
        return false;
    if (!err)
        return true;
    Details::ThrowStream("unknown kill status ") << err;
}

void AppLauncherProcess::Kill()
{
    if (pid_ == 0)
        return;
    const int32_t target = pid_;
    pid_ = 0;
    try {
        if (!processRunsProgram(target, comparablePath_)) {
            Log(LogLevel::Warning) << "Not stopping process " << target << ": it no longer runs " << comparablePath_;
            return;
        }
        if (::kill(target, SIGTERM) != 0)
            Details::ThrowStream("Unable to kill pid ") << target << " " << SysErr::getLastError();
    } catch (...) {
        Log(LogLevel::Error) << "Unable to kill process: " << CurrentExceptionMessage();
    }
}

AppLauncher::~AppLauncher() = default;

void AppLauncher::setApplication(std::string path)
{
    process_.reset();
    path_ = std::move(path);
}

void AppLauncher::captureExistingProcess()
{
    try {
        if (process_ && process_->IsRunning())
            return;
        process_ = std::make_unique<AppLauncherProcess>(path_, false);
        if (process_->IsRunning())
            return;
        process_.reset();
    } catch (...) {
        Log(LogLevel::Error) << "Error detecting existing running app: " << CurrentExceptionMessage();
        process_.reset();
    }
}

bool AppLauncher::isRunning()
{
    captureExistingProcess();
    return process_ != nullptr;
}

void AppLauncher::start(bool throwOnFailure)
{
    try {
        captureExistingProcess();
        if (process_)
            return;
        process_ = std::make_unique<AppLauncherProcess>(path_, true);
        Log(LogLevel::Debug) << "Starting app: " << path_;
    } catch (...) {
        if (throwOnFailure)
            Details::ThrowStream("AppLauncher::Start failed: ") << CurrentExceptionMessage();
        Log(LogLevel::Error) << "Unable to launch " << path_ << ": " << CurrentExceptionMessage();
    }
}

void AppLauncher::stop()
{
    captureExistingProcess();
    if (!process_)
        return;
    Log(LogLevel::Debug) << "Stopping app: " << path_;
    process_->Kill();
}

bool AppLauncher::ensureLaunched(std::string path, std::chrono::microseconds timeout)
{
    try {
        AppLauncher launcher(path);
        launcher.captureExistingProcess();
        if (launcher.process_)
            return true;
        launcher.start(true);
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            launcher.captureExistingProcess();
            if (launcher.process_)
                return false;
            if (std::chrono::steady_clock::now() - started > timeout)
                Details::ThrowStream("timeout");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        Details::ThrowStream("EnsureLaunched(") << path << ") failed: " << CurrentExceptionMessage();
    }
}

bool AppLauncher::isLaunched(std::string path)
{
    try {
        AppLauncher launcher(path);
        launcher.captureExistingProcess();
        return launcher.process_ && launcher.process_->IsRunning();
    } catch (...) {
        Details::ThrowStream("IsLaunched(") << path << ") failed: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
