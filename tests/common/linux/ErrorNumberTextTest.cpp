// Error messages name the system error that caused them, under an allocator that changes errno
// on every call (as any allocation may, even a successful one), with failures of fork and
// getrandom injected by standing in front of them.
#include "common/AppLauncher.h"
#include "common/OpenFile.h"
#include "common/SysErr.h"
#include "common/UUID.h"
#include "common/linux/ConfigFileText.h"

#include "support/ErrnoChangingNew.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The error the stood-in call fails with while set; 0 forwards it.
thread_local int forkFails = 0;
thread_local int getrandomFails = 0;

// The sanitizer runtime linked into the executable is found by its own name, which the next
// library in line would skip.
template <class Fn>
Fn nextInLine(const char* name)
{
    const std::string sanitizers = std::string("__interceptor_") + name;
    if (void* found = ::dlsym(RTLD_DEFAULT, sanitizers.c_str()))
        return reinterpret_cast<Fn>(found);
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

using VeyrTest::allocatorChangesErrno;

extern "C" pid_t fork()
{
    static const auto next = nextInLine<pid_t (*)()>("fork");
    if (forkFails != 0) {
        errno = forkFails;
        return -1;
    }
    return next();
}

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags)
{
    static const auto next = nextInLine<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
    if (getrandomFails != 0) {
        errno = getrandomFails;
        return -1;
    }
    return next(buffer, length, flags);
}

using namespace Veyr;

namespace {

struct Outcome {
    std::string text;
    int errnoAtCatch = 0;
};

// The action's exception text and errno as the catching caller sees it, read before anything
// here allocates.
Outcome failureOf(const std::function<void()>& action)
{
    Outcome outcome;
    allocatorChangesErrno = true;
    try {
        action();
        allocatorChangesErrno = false;
        outcome.text = "no exception";
    } catch (const std::exception& e) {
        outcome.errnoAtCatch = errno;
        allocatorChangesErrno = false;
        outcome.text = e.what();
    }
    forkFails = 0;
    getrandomFails = 0;
    return outcome;
}

// Each message used to read errno after its text had begun to allocate, and a failed fork's
// error was lost by the time the launcher's caller caught it.
TEST(ErrorNumberText, MessagesNameTheErrorOfTheFailedCall)
{
    VeyrTest::TempHome home;
    const std::string folder = home.path() + "/a-folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::function<void()> action;
        std::string expected;
        int errnoAtCatch; // 0: not asked of this path
    };
    const Case cases[] = {
        {"config written over a folder", [&] { Details::replaceConfigFile(folder, "key=value\n"); },
         "Error writing " + folder + ": rename failed: " + getErrorString(EISDIR), 0},
        {"getrandom refused",
         [] {
             getrandomFails = EIO;
             generateUUID();
         },
         "getrandom failed: " + getErrorString(EIO), 0},
        {"fork refused for an opener",
         [&] {
             forkFails = EAGAIN;
             OpenFile(home.path() + "/nothing");
         },
         "fork: " + getErrorString(EAGAIN), 0},
        {"fork refused for a launch",
         [] {
             forkFails = EAGAIN;
             AppLauncherProcess("/bin/true", true);
         },
         "fork() failed: -1", EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = failureOf(c.action);
        EXPECT_EQ(outcome.text, c.expected);
        if (c.errnoAtCatch != 0) {
            EXPECT_EQ(outcome.errnoAtCatch, c.errnoAtCatch) << getErrorString(outcome.errnoAtCatch);
        }
    }
}

} // namespace
