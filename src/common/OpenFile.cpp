// Opening a folder: checked here, opened by the platform's OpenFile.
#include "common/OpenFile.h"

#include "common/ThrowStream.h"

#include <boost/filesystem/operations.hpp>

namespace Veyr {

void OpenDir(const std::string& path)
{
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(path, ec))
        Details::ThrowStream("No directory at ") << path;
    OpenFile(path);
}

} // namespace Veyr
