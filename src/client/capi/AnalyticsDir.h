// The directory the analytics event files are written to, for the runtime's programs that
// collect them; nothing inside the library calls it.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <string>

// The per-user data directory + "Analytics", with no trailing '/'; made when create is true.
// Throws when it cannot be made. Exported under its C++ name.
VEYR_EXPORT std::string analyticsDir(bool create);
