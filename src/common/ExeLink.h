// The executable behind a process, as the exe link under /proc names it.
#pragma once

#include <cstddef>
#include <string>

namespace Veyr {

// The exe link of a process as the executable's path, or false when it cannot be read or is
// shorter than minLength.
bool readExeLink(const char* linkPath, size_t minLength, std::string& out);

} // namespace Veyr
