// What the system says about where the executable and the per-user data are (one body per OS).
#pragma once

#include <string>

namespace Veyr::Details {

// The running executable's path, made canonical; throws with the reason when the system cannot
// tell it.
std::string systemExePath();

// The per-user data directory, ending in '/'; throws when the system names none.
std::string systemCommonAppDataPath();

} // namespace Veyr::Details
