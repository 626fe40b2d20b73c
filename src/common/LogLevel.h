// Severity of a log message. Numbers matter: they index the level letters "EWD" and appear
// on the console fallback. The public Veyr_LogLevel numbers its values the other way round.
#pragma once

#include "common/CxxStandard.h"

namespace Veyr {

enum class LogLevel : int { Error = 0, Warning = 1, Debug = 2 };

} // namespace Veyr
