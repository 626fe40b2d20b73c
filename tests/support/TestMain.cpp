// Test entry point. Every test process gets a fresh HOME, so no developer's configuration file
// leaks into a test, and death tests fork a thread-safe child so that they work with the
// threads our objects start.
#include "support/ChildMain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

std::map<std::string, VeyrTest::ChildMainFunction>& childMains()
{
    static std::map<std::string, VeyrTest::ChildMainFunction> functions;
    return functions;
}

std::string testHome;
pid_t testHomeOwner = 0;

void removeTestHome()
{
    if (testHome.empty() || ::getpid() != testHomeOwner)
        return;
    ::nftw(testHome.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

} // namespace

bool VeyrTest::registerChildMain(const char* name, ChildMainFunction function)
{
    childMains()[name] = function;
    return true;
}

// The failure of a request reaches its caller as an exception_ptr through a future. Its
// reference count lives in the uninstrumented C++ runtime, so ThreadSanitizer cannot see that
// the last owner (often the requester's thread, through its promise) frees the exception only
// after the caller has read it, and reports the free as a race with the caller's read.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/veyr-test-home-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
        testHome = made;
        testHomeOwner = ::getpid();
        ::setenv("HOME", made, 1);
        std::atexit(removeTestHome);
    }
    constexpr char kChildFlag[] = "--veyr-child=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kChildFlag, sizeof kChildFlag - 1) != 0)
            continue;
        auto found = childMains().find(argv[i] + sizeof kChildFlag - 1);
        if (found == childMains().end())
            return 2;
        found->second();
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
