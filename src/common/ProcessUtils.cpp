// Process identity and priority on Linux.
#include "common/ProcessUtils.h"

#include <unistd.h>

namespace Veyr {

int32_t GetProcessId() { return static_cast<int32_t>(::getpid()); }

int32_t FindProcessId(const std::string& /*name*/) { return 0; }

void SetProcessPriorityHigh(bool /*high*/) {}

} // namespace Veyr
