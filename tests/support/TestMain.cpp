// Test entry point. Every test process gets a fresh HOME, so no developer's configuration file
// leaks into a test, and death tests fork a thread-safe child so that they work with the
// threads our objects start.
#include "support/ChildMain.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <glob.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define VEYR_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEYR_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifdef VEYR_TEST_THREAD_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

std::map<std::string, VeyrTest::ChildMainFunction>& childMains()
{
    static std::map<std::string, VeyrTest::ChildMainFunction> functions;
    return functions;
}

// The first test process of a tree of them (a test binary and the death-test children and
// child mains it starts) names its home here; the others make theirs beside it, named after it.
constexpr char kTopHomeVariable[] = "VEYR_TEST_TOP_HOME";

std::string testHome;
pid_t testHomeOwner = 0;
bool ownsChildHomes = false;

void removeTree(const char* top)
{
    ::nftw(top, [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// A child that ends by a signal, abort() or _exit() (a death test's expected end) removes
// nothing, so the first process also removes every home its children made.
void removeTestHome()
{
    if (testHome.empty() || ::getpid() != testHomeOwner)
        return;
    removeTree(testHome.c_str());
    if (!ownsChildHomes)
        return;
    glob_t children{};
    if (::glob((testHome + "-*").c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &children) == 0)
        for (size_t i = 0; i < children.gl_pathc; ++i)
            removeTree(children.gl_pathv[i]);
    ::globfree(&children);
}

// "/tmp/veyr-test-home-XXXXXX", or "<first process's home>-XXXXXX" in a child of a test process:
// short either way, as sockets are made under it.
std::string makeTestHome()
{
    const char* top = std::getenv(kTopHomeVariable);
    std::string pattern = top && *top ? std::string(top) + "-XXXXXX" : "/tmp/veyr-test-home-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return "";
    if (!top || !*top) {
        ::setenv(kTopHomeVariable, pattern.c_str(), 1);
        ownsChildHomes = true;
    }
    return pattern;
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
    testHome = makeTestHome();
    if (!testHome.empty()) {
        testHomeOwner = ::getpid();
        ::setenv("HOME", testHome.c_str(), 1);
        std::atexit(removeTestHome);
    }
    // Noted before a child main runs: an emulator's own thread (qemu's user mode) is there from
    // the start.
    VeyrTest::noteRuntimeThreads();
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
#ifdef VEYR_TEST_THREAD_SANITIZER
    // ThreadSanitizer starts its symbolizer, a process it talks to over two pipes, the first time
    // it symbolizes a stack (a suppressed race, say). Started now, before any test counts the
    // process's descriptors, its pipes are not taken for ones a test leaked.
    char frame[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", frame, sizeof frame);
    // Its background thread starts with the first thread the process creates and stays: started
    // now and noted, it is not taken for a thread of ours when a test changes the environment.
    std::thread([] {}).join();
#endif
    VeyrTest::noteRuntimeThreads();
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
