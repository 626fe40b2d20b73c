// Test controls of the stand-in process services: answers and failures that a real system
// gives only rarely, injected so that the code above them can be seen handling them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Veyr::MacStandIn {

// Replaces the path the executable was started from; an empty text gives the real one again.
void setExecutablePath(const std::string& path);

// The next process-table size query, or the next read, fails with the error number (0: none).
void failProcessTableSizeQuery(int error);
void failProcessTableRead(int error);
// Added to the size a size query reports, so that it is no whole number of records.
void padProcessTableSize(size_t bytes);
// The executable path of this process cannot be read (0: every path can).
void hideProcessPath(int32_t pid);

// Clears every injected answer and failure.
void resetProcessServices();

} // namespace Veyr::MacStandIn
