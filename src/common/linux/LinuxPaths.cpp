// Where the Linux build finds the running executable and the per-user data directory: the
// /proc link of the process and the home directory.
#include "common/SystemPaths.h"

#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Veyr::Details {

namespace {

namespace fs = boost::filesystem;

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
        ThrowStream("getpwuid_r ") << error;
    if (result != &record)
        ThrowStream("getpwuid_r returned multiple structs");
    if (!record.pw_dir || !*record.pw_dir)
        ThrowStream("getpwuid_r returned empty home dir");
    return record.pw_dir;
}

} // namespace

std::string systemExePath()
{
    std::vector<char> buffer(4096, 0);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n == -1) {
        const int error = errno; // before the message allocates
        ThrowStream("readlink failed ") << getErrorString(error);
    }
    if (static_cast<size_t>(n) >= buffer.size())
        ThrowStream("path too long");
    return fs::canonical(fs::path(std::string(buffer.data(), static_cast<size_t>(n)))).string();
}

std::string systemCommonAppDataPath() { return homeDirectory() + "/.config/veyr/"; }

} // namespace Veyr::Details
