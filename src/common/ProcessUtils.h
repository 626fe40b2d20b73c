// The calling process's identity and priority, as the rest of the runtime asks for them.
#pragma once

#include <cstdint>
#include <string>

namespace Veyr {

int32_t GetProcessId();

// Always 0: no process is searched for by name on this platform.
int32_t FindProcessId(const std::string& name);

// Does nothing on this platform.
void SetProcessPriorityHigh(bool high);

} // namespace Veyr
