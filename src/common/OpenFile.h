// Opening a file, directory or address with the desktop's default application.
#pragma once

#include <string>

namespace Veyr {

// Starts "/usr/bin/xdg-open <path>" and returns at once, without waiting for it. The path is
// passed as one argument, never through a shell. Throws "fork: <error>" when no process can be
// started.
void OpenFile(const std::string& path);

// OpenFile on an existing directory; throws "No directory at <path>" otherwise.
void OpenDir(const std::string& path);

} // namespace Veyr
