// Where the Linux build finds the running executable and the per-user data directory: the
// /proc link of the process and the home directory.
#include "common/Paths.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Veyr {

namespace {

namespace fs = boost::filesystem;

struct ExePathResult {
    std::string path;
    std::string error;
};

ExePathResult readExePath()
{
    try {
        std::vector<char> buffer(4096, 0);
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n == -1)
            Details::ThrowStream("readlink failed ") << getErrorString(errno);
        if (static_cast<size_t>(n) >= buffer.size())
            Details::ThrowStream("path too long");
        return {fs::canonical(fs::path(std::string(buffer.data(), static_cast<size_t>(n)))).string(), std::string()};
    } catch (...) {
        return {"exepatherror/exepath", CurrentExceptionMessage()};
    }
}

std::string homeDirectory()
{
    const char* env = std::getenv("HOME");
    if (env && *env)
        return env;
    struct passwd record {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(4096);
    int error = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &result);
    if (error != 0)
        Details::ThrowStream("getpwuid_r ") << error;
    if (result != &record)
        Details::ThrowStream("getpwuid_r returned multiple structs");
    if (!record.pw_dir || !*record.pw_dir)
        Details::ThrowStream("getpwuid_r returned empty home dir");
    return record.pw_dir;
}

} // namespace

std::string ExePath(bool full)
{
    // Never freed: detached threads may still log (and so ask for this path) while static
    // destructors run at exit.
    static const ExePathResult& cachedPath = *new ExePathResult(readExePath());
    // Reported outside the one-time initialisation: the log asks for this path while it is being
    // created, so logging under the initialisation could wait on itself across two threads.
    static std::atomic<bool> reported{false};
    if (!cachedPath.error.empty() && !reported.exchange(true))
        Log(LogLevel::Error) << "Unable to get exe path: " << cachedPath.error;
    std::string path = cachedPath.path;
    if (!full)
        removeLastComponentInPlace(path);
    return path;
}

std::string CommonAppDataPath(bool create)
{
    // A throw (no home directory) leaves the value unset, so the next call tries again.
    static const std::string cached = homeDirectory() + "/.config/veyr/";
    if (create)
        MakeDir(cached, true);
    return cached;
}

} // namespace Veyr
