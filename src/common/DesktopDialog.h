// Minimal desktop interaction without a toolkit: a yes/no question and opening an address in the
// default web browser, both through external programs.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Localization.h"

#include <string>

namespace Veyr {

// Asks through "zenity" and blocks until the user answers; true for yes, false for no or a
// closed dialog. Throws "No available implementation" when zenity is not installed, "Unknown
// result from zentity: <code>" for any other exit code, and the program runner's errors.
VEYR_EXPORT bool makeYesNoDialog(const LocalizedString& title, const LocalizedString& text);

// Runs "x-www-browser" with the address, or "xdg-open" when that is not installed, and blocks
// until it returns. Failures are logged; never throws.
VEYR_EXPORT void launchDefaultBrowser(const std::string& url);

} // namespace Veyr
