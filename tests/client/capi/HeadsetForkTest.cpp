// A process that forks while the library runs: the child makes and uses headsets of its own,
// is refused the handles it inherited, and leaves the parent's threads and headsets alone.
#include "LocalSimService.h"
#include "support/ProcessThreads.h"
#include "support/ScopedConfig.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEYR_FORK_UNDER_ASAN 1
#endif
#endif

// Exit codes of the child, one per step that can fail.
enum ChildExit {
    Done = 0,
    InheritedDestroyAccepted = 10,
    InheritedReadAccepted,
    ConfigWriteFailed,
    CreateFailed,
    UseFailed,
    DestroyFailed,
};

// In the child: only the C interface and _exit, never the test framework.
[[noreturn]] void childBody(Veyr_Headset inherited)
{
    bool connected = false;
    if (veyr_Headset_destroy(inherited) != Veyr_ErrorCode_API_NotRegistered)
        ::_exit(InheritedDestroyAccepted);
    if (veyr_Headset_isHardwareConnected(inherited, &connected) != Veyr_ErrorCode_API_NotRegistered)
        ::_exit(InheritedReadAccepted);
    if (veyr_Config_setValue_int("LOG_LISTEN_PORT", 6002) != Veyr_ErrorCode_None)
        ::_exit(ConfigWriteFailed);
    Veyr_Headset own = nullptr;
    if (veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &own) != Veyr_ErrorCode_None || !own)
        ::_exit(CreateFailed);
    // A request answered by the service, over the child's own connection.
    if (veyr_Headset_registerCapabilities(own, Veyr_ClientCapabilities_EyeTracking) != Veyr_ErrorCode_None)
        ::_exit(UseFailed);
    if (veyr_Headset_destroy(own) != Veyr_ErrorCode_None)
        ::_exit(DestroyFailed);
    ::_exit(Done);
}

// The child's exit status as text: "exit <n>", "signal <n>", or "hung" when it did not end in
// time (it is then killed and reaped).
std::string awaitChild(pid_t child, size_t& threadsWhenHung)
{
#ifdef VEYR_FORK_UNDER_ASAN
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
#else
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
#endif
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            threadsWhenHung = VeyrTest::threadCountOf(child);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Under AddressSanitizer (clang 14's, which takes none of its allocator's locks around a fork)
// a child can inherit one held by a parent thread that was allocating, and hang as soon as a
// thread of its own starts. Such a child, hung with threads of its own, is forked again, up to
// twice; a child hung on its one thread (a lock of the library's, taken before any thread of
// its own starts) still fails, and so does a run where more than one fork needed another try.
bool sanitizerHang(const std::string& status, size_t threads)
{
#ifdef VEYR_FORK_UNDER_ASAN
    return status == "hung" && threads > 1;
#else
    (void)status;
    (void)threads;
    return false;
#endif
}

} // namespace

// Pins a child that inherited the parent's lifecycle manager and joined the parent's threads
// in it (a crash), destroyed an inherited handle by joining them (a crash), or started with a
// configuration lock held by a parent thread that it does not have (a deadlock).
TEST(HeadsetForkTest, AForkedChildUsesHeadsetsOfItsOwnAndTheParentGoesOn)
{
    VeyrTest::LocalSimService sim;
    Veyr_Headset parents[3] = {};
    for (Veyr_Headset& handle : parents)
        ASSERT_EQ(veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &handle), Veyr_ErrorCode_None);

    // Reads the configuration for the whole test, so that forks meet its locks held: in bursts,
    // so that on a machine of two cores it leaves the children time to run. The setting goes
    // back to its default at the end, which also rewrites the file the children wrote it to.
    VeyrTest::ScopedConfig<Veyr::ConfigKeys::logListenPort> port(6001);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        int value = 0;
        while (!stop) {
            for (int i = 0; i < 100; ++i)
                veyr_Config_getValue_int("LOG_LISTEN_PORT", &value);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    constexpr int kForks = 20;
    int done = 0;
    int retried = 0;
    for (int i = 0; i < kForks; ++i) {
        std::string status;
        for (int attempt = 0; attempt < 3; ++attempt) {
            retried += attempt == 1;
            const pid_t child = ::fork();
            if (child == 0)
                childBody(parents[i % 3]);
            if (child < 0) {
                status = std::string("fork: ") + std::strerror(errno);
                break;
            }
            size_t threads = 0;
            status = awaitChild(child, threads);
            if (!sanitizerHang(status, threads))
                break;
        }
        EXPECT_EQ(status, "exit 0") << "fork " << i;
        done += status == "exit 0";
    }
    stop = true;
    reader.join();
    EXPECT_EQ(done, kForks);
    // The sanitizer's hang is rare; a deadlock of ours that a retry hid would come back often.
    EXPECT_LE(retried, 1) << "forks whose child hung with threads of its own and was forked again";

    for (Veyr_Headset handle : parents) {
        bool connected = false;
        EXPECT_EQ(veyr_Headset_isHardwareConnected(handle, &connected), Veyr_ErrorCode_None);
        EXPECT_EQ(veyr_Headset_destroy(handle), Veyr_ErrorCode_None);
    }
}
