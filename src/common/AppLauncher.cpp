// The launcher around one process of a program, and the probe and stop of that process through
// its exe link under /proc.
#include "common/AppLauncher.h"

#include "common/Errors.h"
#include "common/ExeLink.h"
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
// Leaves out the terminating NUL: sizeof gives 11, the marker has 10 characters.
constexpr size_t deletedMarkerLength = sizeof deletedMarker - 1;

// Whether the process still runs the program: a process id is reused once its process has
// been collected, and a stale id must not get another program's signal.
bool processRunsProgram(int32_t pid, const std::string& comparablePath)
{
    std::string linkPath = "/proc/" + std::to_string(pid) + "/exe";
    std::string link;
    // An exe link that cannot be read counts as not running the program, so Kill sends nothing.
    if (!readExeLink(linkPath.c_str(), 1, link))
        return false;
    // readExeLink has already cut the marker off, so a process whose executable was replaced while
    // it ran still matches.
    return makePathComparable(link) == comparablePath;
}

} // namespace

bool readExeLink(const char* linkPath, size_t minLength, std::string& out)
{
    char buffer[4095];
    // readlink writes no terminating NUL, so the returned count is the only measure of the text; a
    // longer target is cut to the buffer's size.
    ssize_t length = ::readlink(linkPath, buffer, sizeof buffer);
    // minLength is tested against the raw link, marker included: "/opt/a (deleted)" passes a
    // minimum of 10 with its 16 characters, although out ends up with 6.
    if (length <= 0 || static_cast<size_t>(length) < minLength)
        return false;
    out.assign(buffer, static_cast<size_t>(length));
    // Strictly greater, so a link that is nothing but the marker stays whole and out never becomes
    // empty.
    if (out.size() > deletedMarkerLength &&
        out.compare(out.size() - deletedMarkerLength, deletedMarkerLength, deletedMarker) == 0)
        out.resize(out.size() - deletedMarkerLength);
    return true;
}

bool AppLauncherProcess::IsRunning() const
{
    // Pid 0 means no process here, but kill would take it as the caller's whole process group.
    // Kill needs the same guard.
    if (pid_ == 0)
        return false;
    errno = 0;
    // Signal 0 delivers nothing; the kernel only checks that the process exists and may be
    // signalled.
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
    // From here on IsRunning answers false and a second Kill returns at once, even if the signal
    // below fails.
    pid_ = 0;
    try {
        if (!processRunsProgram(target, comparablePath_)) {
            Log(LogLevel::Warning) << "Not stopping process " << target << ": it no longer runs " << comparablePath_;
            return;
        }
        if (::kill(target, SIGTERM) != 0) {
            const SysErr err = SysErr::getLastError(); // before the message allocates
            Details::ThrowStream("Unable to kill pid ") << target << " " << err;
        }
    } catch (...) {
        Log(LogLevel::Error) << "Unable to kill process: " << CurrentExceptionMessage();
    }
}

AppLauncher::~AppLauncher() = default;

void AppLauncher::setApplication(std::string path)
{
    // captureExistingProcess keeps a live record without comparing paths, so one left from the old
    // path would pass for the new program.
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
        // A search that found nothing leaves a record with pid 0. Dropping it keeps the rule the
        // other methods rely on: after this call, a non-null process_ was seen running.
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
    // Also adopts an instance that this object did not launch, so that one is stopped too.
    captureExistingProcess();
    if (!process_)
        return;
    Log(LogLevel::Debug) << "Stopping app: " << path_;
    // The record stays, now with pid 0; the next captureExistingProcess sees it as not running and
    // searches /proc afresh.
    process_->Kill();
}

bool AppLauncher::ensureLaunched(std::string path, std::chrono::microseconds timeout)
{
    try {
        AppLauncher launcher(path);
        launcher.captureExistingProcess();
        if (launcher.process_)
            return true;
        // With true, a failed launch reaches the catch below at once instead of being logged and
        // waited on until the timeout.
        launcher.start(true);
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            launcher.captureExistingProcess();
            if (launcher.process_)
                return false;
            // Tested only after a look, so even a zero timeout gets one. With 2500 microseconds
            // and looks 1 ms apart, those at 0, 1 and 2 ms go on and the one at 3 ms is the last.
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
        // captureExistingProcess swallows its own failures; this second probe is outside its try
        // block, so an unknown kill status here reaches the caller.
        return launcher.process_ && launcher.process_->IsRunning();
    } catch (...) {
        Details::ThrowStream("IsLaunched(") << path << ") failed: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
