// Opening a path with the Linux desktop's default application, without leaving a zombie behind.
#include "common/OpenFile.h"

#include "common/ChildSignals.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Veyr {

namespace {

} // namespace

void OpenFile(const std::string& path)
{
    // Built before forking: the child must not allocate.
    const std::string program = std::string("/usr/bin/") + "xdg-open";
    std::string pathArg = path;
    char name[] = "xdg-open";
    char* const argv[] = {name, &pathArg[0], nullptr};
    pid_t child = ::fork();
    if (child == -1) {
        const int error = errno; // before the message allocates
        Details::ThrowStream("fork: ") << getErrorString(error);
    }
    if (child == 0) {
        // The intermediate child starts the opener and ends at once, so the opener is adopted
        // by init (which reaps it) and the caller only waits for this short-lived process. With
        // posix_spawn, which runs no fork handlers: fork would run the host's here, in a child of
        // a possibly multi-threaded process, where one waiting for a lock another thread held
        // would never return, and the caller would wait for ever. _exit, so that the host's exit
        // handlers and buffered streams are not run twice.
        // The opener inherits the signal state this child has after the reset.
        resetSignalsInChild();
        pid_t opener = -1;
        ::_exit(::posix_spawn(&opener, program.c_str(), nullptr, nullptr, argv, environ) == 0 ? 0 : 1);
    }
    int status = 0;
    retryOnEintr([&] { return ::waitpid(child, &status, 0); });
}

} // namespace Veyr
