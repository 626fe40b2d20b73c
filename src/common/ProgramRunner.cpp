// fork/execvp/waitpid behind runProgram.
#include "common/ProgramRunner.h"

#include "common/ChildSignals.h"
#include "common/Log.h"
#include "common/RetryOnEintr.h"

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Veyr {
namespace Details {

Optional<int> runProgramImpl(const char* program, const std::vector<std::string>& arguments)
{
    Log(LogLevel::Debug) << "Running " << program;

    // Built before the fork: the child of a threaded process may only make async-signal-safe
    // calls until it execs.
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(program);
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child == 0) {
        resetSignalsInChild();
        ::execvp(program, const_cast<char* const*>(argv.data()));
        // The error number is the exit code (ENOENT: not found); _exit keeps the parent's exit
        // handlers and stream buffers out of the child.
        ::_exit(errno);
    }
    if (child < 0)
        ThrowStream("Fork failed: ") << static_cast<int>(child);

    // Only this child: waiting for any child could collect another child of the application
    // (the launched runtime service, for instance) and report its status as this program's.
    int status = -123;
    if (retryOnEintr([&] { return ::waitpid(child, &status, 0); }) < 0)
        status = -123;
    if ((status & 0x7f) != 0)
        ThrowStream("Program ") << program << " did not exit: " << status;

    const int code = (status >> 8) & 0xff;
    if (code == ENOENT) {
        Log(LogLevel::Debug) << "Program " << program << " was not found";
        return Optional<int>();
    }
    Log(LogLevel::Debug) << "Program " << program << " returned with " << code;
    return code;
}

} // namespace Details
} // namespace Veyr
