// Where things are on disk: the assets, comparable paths, and the directory and whole-file
// helpers the configuration store and the sockets rely on. The executable's path and the
// per-user data directory are cached here; where they are is asked of the system once.
#include "common/Paths.h"

#include "common/Config.h"
#include "common/SystemPaths.h"

#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/MadeOnce.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Veyr {

namespace {

namespace fs = boost::filesystem;

std::string assetsFolderSetting() { return Config<ConfigKeys::assetsFolder>::value(); }

struct ExePathResult {
    std::string path;
    std::string error;
};

ExePathResult readExePath()
{
    try {
        return {Details::systemExePath(), std::string()};
    } catch (...) {
        return {"exepatherror/exepath", CurrentExceptionMessage()};
    }
}

// Never freed: detached threads may still log (and so ask for this path) while static
// destructors run at exit. Not made under a guard, which a child forked while another thread
// makes it would wait on for good (MadeOnce.h).
const ExePathResult& cachedExePath()
{
    static MadeOnce<ExePathResult> made;
    return made.get(readExePath);
}

std::string withoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

bool removeLastComponentInPlace(std::string& path)
{
    if (path.size() < 2)
        return false;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash < 1)
        return false;
    path.resize(slash + 1);
    return true;
}

namespace Details {
std::string installedAssetsFolder = "/usr/share/veyr/assets/";
}

std::string assetsPath()
{
    static MadeOnce<std::string> cached;
    return cached.get([] {
        boost::system::error_code ec;
        if (fs::exists(Details::installedAssetsFolder + "sp.dat", ec))
            return Details::installedAssetsFolder;
        std::string path = ExePath(false) + assetsFolderSetting();
        if (path.empty() || (path.back() != '/' && path.back() != '\\'))
            path += '/';
        return path;
    });
}

std::string makePathComparable(const std::string& path)
{
    return fs::absolute(fs::path(path)).lexically_normal().string();
}

std::string makeProgramPathComparable(const std::string& path)
{
    boost::system::error_code ec;
    fs::path resolved = fs::canonical(fs::path(path), ec);
    if (ec)
        return makePathComparable(path);
    return resolved.string();
}

namespace {

// The line that says the per-user directory is coming into being when path is that directory
// and does not exist yet; empty otherwise. A missing home directory must not stop other
// directories from being made.
std::string appDataDirLine(const fs::path& path)
{
    static MadeOnce<std::string> madeProgramData;
    const std::string& programData = madeProgramData.get([] {
        try {
            return withoutTrailingSeparator(CommonAppDataPath(false));
        } catch (...) {
            return std::string();
        }
    });
    if (programData.empty() || withoutTrailingSeparator(path.string()) != programData)
        return std::string();
    boost::system::error_code ec;
    if (fs::exists(path, ec))
        return std::string();
    return "Creating common app data dir: " + path.string();
}

// makeDir's and recursivelyMakeDir's work; the per-user directory's line goes to directoryLine
// when one is given, else to the log.
void makeOneDir(const fs::path& path, std::string* directoryLine)
{
    std::string line = appDataDirLine(path);
    if (!line.empty()) {
        if (directoryLine)
            *directoryLine = std::move(line);
        else
            Log(LogLevel::Debug) << line;
    }
    fs::create_directory(path);
}

void makeDirWithParents(const fs::path& path, std::string* directoryLine)
{
    boost::system::error_code ec;
    if (path.empty() || fs::exists(path, ec))
        return;
    fs::path parent = path.parent_path();
    if (parent != path)
        makeDirWithParents(parent, directoryLine);
    makeOneDir(path, directoryLine);
}

// MakeDir's work, the per-user directory's line handled as makeOneDir does.
void makeDirOrThrow(const std::string& path, bool recursive, std::string* directoryLine)
{
    try {
        if (recursive)
            makeDirWithParents(fs::path(path), directoryLine);
        else
            makeOneDir(fs::path(path), directoryLine);
    } catch (...) {
        Details::ThrowStream("unable to make directory ") << path << ": " << CurrentExceptionMessage();
    }
}

} // namespace

void MakeDir(const std::string& path, bool recursive) { makeDirOrThrow(path, recursive, nullptr); }

void makeDir(const fs::path& path) { makeOneDir(path, nullptr); }

void recursivelyMakeDir(const fs::path& path) { makeDirWithParents(path, nullptr); }

bool fileExists(const std::string& path)
{
    return sysOpen(path.c_str(), O_RDONLY).value.valid();
}

void WriteFile(const std::string& path, const void* data, size_t size)
{
    try {
        auto opened = sysOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!opened.value.valid())
            Details::ThrowStream("unable to open file");
        // A short write (a full disk, say) is reported: the caller would otherwise believe the
        // file holds what it wrote.
        if (size != 0) {
            SysErr err = opened.value.blockingWrite(MemBuf<const void>(data, size));
            if (err)
                Details::ThrowStream("write failed: ") << err.text();
        }
        int fd = opened.value.release();
        if (::close(fd) != 0 && errno != EINTR) {
            const int error = errno; // before the message allocates
            Details::ThrowStream("close failed: ") << getErrorString(error);
        }
    } catch (...) {
        Details::ThrowStream("Error writing ") << path << ": " << CurrentExceptionMessage();
    }
}

std::string ExePath(bool full)
{
    const ExePathResult& cachedPath = cachedExePath();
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

namespace Details {

void makeExePathBeforeFork() { cachedExePath(); }

} // namespace Details

namespace {
const std::string& cachedCommonAppDataPath()
{
    // A throw (no directory named) leaves the value unset, so the next call asks again.
    static MadeOnce<std::string> made;
    return made.get(Details::systemCommonAppDataPath);
}
} // namespace

std::string CommonAppDataPath(bool create)
{
    const std::string& cached = cachedCommonAppDataPath();
    if (create)
        MakeDir(cached, true);
    return cached;
}

std::string CommonAppDataPath(std::string& directoryLine)
{
    const std::string& cached = cachedCommonAppDataPath();
    makeDirOrThrow(cached, true, &directoryLine);
    return cached;
}

} // namespace Veyr
