// Opening files and launching, finding and naming processes: real forks, execs, exit statuses
// and thread names, the process table read from /proc with its failures injected.
// ctest-labels: threads
#include "common/AppLauncher.h"
#include "common/NamedThread.h"
#include "common/OpenFile.h"
#include "common/SysErr.h"
#include "platform/macos/standin/ProcessServicesFaults.h"

#include "platform/macos/MacTempDir.h"
#include "platform/macos/SpawnSelf.h"
#include "support/Eventually.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::eventually;
using VeyrTest::thrownText;

namespace {

namespace fs = boost::filesystem;

constexpr char exitHandlerMarker[] = "exit handler of the parent";

// Registered in the parent before it forks: exit() in a forked child would run it a second time,
// as it would flush the parent's buffered output a second time. Written unbuffered, so that only
// a handler run shows it (the thread sanitizer's runtime flushes stdio even at _exit).
void registerExitHandler()
{
    std::atexit([] {
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, exitHandlerMarker, sizeof exitHandlerMarker - 1);
        n = ::write(STDOUT_FILENO, "\n", 1);
    });
}

// The exit status of the first child that ends, as the kernel reports it with SIGCHLD: seen
// even when another thread reaps the child. Atomic, not just volatile: the handler may run on
// any thread, and a lock-free atomic is safe inside it.
std::atomic<int> childStatus{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free status");

void recordChildStatus(int, siginfo_t* info, void*)
{
    if (childStatus == -1 && info->si_code == CLD_EXITED)
        childStatus = info->si_status;
}

void watchChildren()
{
    struct sigaction action {};
    action.sa_sigaction = recordChildStatus;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

bool processGone(int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

using TempDir = VeyrTest::MacTempDir;

// Copies a program byte by byte and makes it executable. Boost's copy_file tries
// copy_file_range(2) first and fails with EXDEV rather than falling back where the source and
// the copy are on different filesystems (a tmpfs /tmp), which newer kernels refuse.
void copyProgram(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    ASSERT_TRUE(in && out) << from << " -> " << to;
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0) << to;
}

// A copy of sleep(1) under a name of this test's own, started with posix_spawn and killed and
// collected at the end.
class Sleeper {
public:
    Sleeper(const std::string& directory, const std::string& name) : path_(directory + "/" + name)
    {
        copyProgram("/bin/sleep", path_);
        char seconds[] = "60";
        char* argv[] = {const_cast<char*>(path_.c_str()), seconds, nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~Sleeper()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

class MacProcessesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    void TearDown() override { MacStandIn::resetProcessServices(); }
    TempDir dir;
};

// The child's output must hold the marker of the parent's exit handler once, from the parent.
VEYR_CHILD_MAIN(OpenFileReturnsAtOnce)
{
    registerExitHandler();
    for (int i = 0; i < 3; ++i)
        OpenFile("/nonexistent/file.txt");
    // Each opener was handed to init: this process has no child left to reap, dead or alive.
    errno = 0;
    const bool none = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    std::printf("children=%s\n", none ? "none" : "left");
    std::fflush(stdout);
}

// Set while a fork handler is to stall in every process but the one that forked.
std::atomic<pid_t> forkingProcess{0};

// A handler of the host's, run before each fork, that waits in a child of the forking process
// for a lock another of the host's threads held when that process forked: it is never freed
// there. Bounded, so that a test of the fault ends.
void stallOutsideTheForkingProcess()
{
    const pid_t forking = forkingProcess.load();
    if (forking != 0 && ::getpid() != forking)
        ::sleep(10);
}

VEYR_CHILD_MAIN(LaunchOfANonExecutable)
{
    watchChildren();
    char pattern[] = "/tmp/veyr-mac-data-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ::close(fd);
    registerExitHandler();
    int32_t pid = 0;
    try {
        pid = AppLauncherProcess(pattern, true).pid();
    } catch (...) {
        std::printf("threw\n");
    }
    // Collected by the launcher's own thread, whether or not the status was seen first.
    const bool gone = eventually([&] { return childStatus != -1 && processGone(pid); });
    ::unlink(pattern);
    std::printf("pid=%d gone=%d status=%d\n", pid != 0 ? 1 : 0, gone ? 1 : 0, childStatus.load());
    std::fflush(stdout);
}

TEST_F(MacProcessesTest, ChildrenEndWithTheirStatusAndNeverRunTheParentsExitHandlers)
{
    auto opened = VeyrTest::spawnSelf("OpenFileReturnsAtOnce");
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_EQ(VeyrTest::occurrences(opened.out, exitHandlerMarker), 1u) << opened.out;
    // OpenFile used to fork once and never reap: a zombie per call.
    EXPECT_NE(opened.out.find("children=none"), std::string::npos) << opened.out;

    auto launched = VeyrTest::spawnSelf("LaunchOfANonExecutable");
    EXPECT_EQ(launched.exitCode, 0);
    EXPECT_EQ(VeyrTest::occurrences(launched.out, exitHandlerMarker), 1u) << launched.out;
    EXPECT_NE(launched.out.find("pid=1 gone=1 status=10"), std::string::npos) << launched.out;
    EXPECT_EQ(launched.out.find("threw"), std::string::npos);
}

// The short-lived child used to fork the opener, running the host's fork handlers in a child of
// a multi-threaded process: one waiting there for a lock never freed held the caller with it.
TEST_F(MacProcessesTest, OpenFileReturnsWhateverTheHostsForkHandlersDoInAChild)
{
    ASSERT_EQ(::pthread_atfork(stallOutsideTheForkingProcess, nullptr, nullptr), 0);
    forkingProcess = ::getpid();
    const auto start = std::chrono::steady_clock::now();
    OpenFile(dir.path + "/nothing-to-open");
    const auto took = std::chrono::steady_clock::now() - start;
    forkingProcess = 0;
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(MacProcessesTest, LaunchedProgramIsCollectedWhenItEnds)
{
    copyProgram("/bin/sleep", dir.path + "/launched");
    // Without arguments sleep(1) ends at once with a usage error: it is collected, not left.
    AppLauncherProcess launched(dir.path + "/launched", true);
    ASSERT_GT(launched.pid(), 0);
    EXPECT_TRUE(eventually([&] { return processGone(launched.pid()); }));
}

TEST_F(MacProcessesTest, AdoptionFindsARunningProgramByAnySpellingOfItsPath)
{
    Sleeper sleeper(dir.path, "adoptee");
    ASSERT_TRUE(eventually([&] { return AppLauncherProcess(sleeper.path(), false).pid() != 0; }));
    EXPECT_EQ(AppLauncherProcess(sleeper.path(), false).pid(), sleeper.pid());

    const std::string previous = fs::current_path().string();
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    for (const std::string& spelling :
         std::vector<std::string>{"adoptee", "./adoptee", "../" + fs::path(dir.path).filename().string() + "/adoptee"})
        EXPECT_EQ(AppLauncherProcess(spelling, false).pid(), sleeper.pid()) << spelling;
    ASSERT_EQ(::chdir(previous.c_str()), 0);

    EXPECT_EQ(AppLauncherProcess(dir.path + "/not-running", false).pid(), 0) << "none runs: no error";
    EXPECT_EQ(AppLauncherProcess(dir.path + "/adopte", false).pid(), 0);
}

TEST_F(MacProcessesTest, ProcessTableFailuresAndUnreadableRecords)
{
    Sleeper sleeper(dir.path, "watched");
    ASSERT_TRUE(eventually([&] { return AppLauncherProcess(sleeper.path(), false).pid() == sleeper.pid(); }));

    struct Case {
        const char* name;
        void (*inject)();
        std::string expected;
    } cases[] = {
        {"size query refused", [] { MacStandIn::failProcessTableSizeQuery(EPERM); },
         "sysctl error " + SysErr::fromErrno(EPERM).text()},
        {"table outgrew the buffer", [] { MacStandIn::failProcessTableRead(ENOMEM); },
         "sysctl error " + SysErr::fromErrno(ENOMEM).text()},
        {"size no whole number of records", [] { MacStandIn::padProcessTableSize(1); }, "process buffer length error"},
        // The check used to measure the table in process identifiers, not in the system's records.
        {"size whole in identifiers, not in records", [] { MacStandIn::padProcessTableSize(sizeof(int32_t)); },
         "process buffer length error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.inject();
        EXPECT_EQ(thrownText([&] { AppLauncherProcess(sleeper.path(), false); }), c.expected);
        MacStandIn::resetProcessServices();
        EXPECT_EQ(AppLauncherProcess(sleeper.path(), false).pid(), sleeper.pid()) << "the failure does not stay";
    }

    // A record whose path cannot be read is passed over, not taken for a failure.
    MacStandIn::hideProcessPath(sleeper.pid());
    EXPECT_EQ(AppLauncherProcess(sleeper.path(), false).pid(), 0);
}

TEST_F(MacProcessesTest, SetNameNamesTheThreadAndNeverThrows)
{
    std::string comm;
    auto thread = makeNamedThread("AnalyticsThread", [&] {
        std::ifstream file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
        comm.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // Names the kernel cannot keep whole, or at all, are no failure of the thread.
        ThisThread::setName("a name far longer than any kernel keeps for a thread");
        ThisThread::setName("");
        ThisThread::setName(nullptr);
    });
    thread.join();
    EXPECT_EQ(comm, "AnalyticsThread\n");
}

} // namespace
