// Runs an external program found on the search path, waits for it and returns its exit code:
// the desktop dialog and browser launch go through it.
#pragma once

#include "common/Optional.h"

#include <string>
#include <vector>

namespace Veyr {

namespace Details {
Optional<int> runProgramImpl(const char* program, const std::vector<std::string>& arguments);
} // namespace Details

// Blocks until the program ends. Empty when the program is not found (exit code 2, ENOENT,
// which a program exiting with 2 itself also gives). Throws "Fork failed: <value>" and
// "Program <name> did not exit: <raw status>" (killed by a signal). Waits for its own child
// only, so other children of the application keep their status for their own waiters.
template <class... Args>
Optional<int> runProgram(const char* program, const Args&... arguments)
{
    return Details::runProgramImpl(program, std::vector<std::string>{std::string(arguments)...});
}

} // namespace Veyr
