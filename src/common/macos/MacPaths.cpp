// The executable's path and the per-user data directory, as the system names them: the path
// the executable was started from made canonical, and the folder "VEYR" in the user's
// application-support folder.
#include "common/SystemPaths.h"

#include "common/ThrowStream.h"
#include "common/macos/ProcessServices.h"

#include <boost/filesystem/operations.hpp>

#include <array>
#include <cstring>
#include <vector>

namespace Veyr::Details {

namespace fs = boost::filesystem;

std::string systemExePath()
{
    std::array<char, 4096> buffer{};
    const bool fits = MacPlatform::executablePath(buffer.data(), static_cast<uint32_t>(buffer.size()));
    buffer.back() = '\0';
    if (!fits || std::strlen(buffer.data()) >= buffer.size())
        ThrowStream("path too long");
    // Relative to the directory the process runs in, which is where a relative start path
    // was resolved by the system.
    return fs::canonical(fs::path(buffer.data()), fs::current_path()).string();
}

std::string systemCommonAppDataPath()
{
    const std::vector<std::string> folders = MacPlatform::userApplicationSupportFolders();
    if (folders.empty() || folders.front().empty())
        ThrowStream("no application support folder");
    return folders.front() + "/VEYR/";
}

} // namespace Veyr::Details
