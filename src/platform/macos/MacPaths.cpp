// The executable's path and the per-user data directory, as the system names them: the path
// the executable was started from made canonical, and the folder "VEYR" in the user's
// application-support folder.
#include "common/Paths.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "platform/macos/ProcessServices.h"

#include <boost/filesystem/operations.hpp>

#include <array>
#include <atomic>
#include <cstring>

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
        std::array<char, 4096> buffer{};
        const bool fits = MacPlatform::executablePath(buffer.data(), static_cast<uint32_t>(buffer.size()));
        buffer.back() = '\0';
        if (!fits || std::strlen(buffer.data()) >= buffer.size())
            Details::ThrowStream("path too long");
        // Relative to the directory the process runs in, which is where a relative start path
        // was resolved by the system.
        return {fs::canonical(fs::path(buffer.data()), fs::current_path()).string(), std::string()};
    } catch (...) {
        return {"exepatherror/exepath", CurrentExceptionMessage()};
    }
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
    // A throw (no folder named) leaves the value unset, so the next call asks again.
    static const std::string cached = [] {
        const std::vector<std::string> folders = MacPlatform::userApplicationSupportFolders();
        if (folders.empty() || folders.front().empty())
            Details::ThrowStream("no application support folder");
        return folders.front() + "/VEYR/";
    }();
    if (create)
        MakeDir(cached, true);
    return cached;
}

} // namespace Veyr
