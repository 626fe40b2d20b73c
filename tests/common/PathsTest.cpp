// Paths of the executable and the per-user data directory, directory making and whole-file writes,
// and opening a path on the desktop.
#include "common/Config.h"
#include "common/OpenFile.h"
#include "common/Paths.h"

#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/veyr-paths-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST(Paths, RemoveLastComponent)
{
    struct Case {
        const char* input;
        bool cut;
        const char* result;
    } cases[] = {
        {"/opt/app/bin/tool", true, "/opt/app/bin/"},
        {"/tool", false, "/tool"}, // the only slash is the first character
        {"a/b", true, "a/"},
        {"/", false, "/"},
        {"", false, ""},
        {"tool", false, "tool"},
        {"/opt/", true, "/opt/"},
        {"exepatherror/exepath", true, "exepatherror/"},
    };
    for (const auto& c : cases) {
        std::string s = c.input;
        EXPECT_EQ(removeLastComponentInPlace(s), c.cut) << c.input;
        EXPECT_EQ(s, c.result) << c.input;
    }
}

TEST(Paths, ExePathIsTheCanonicalExecutable)
{
    char buffer[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", buffer), nullptr);
    EXPECT_EQ(ExePath(true), buffer);
    std::string directory = ExePath(false);
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(directory + std::filesystem::path(buffer).filename().string(), buffer);
}

// Each test decides whether installed assets exist by pointing the installed folder at a
// folder of its own, so that the result does not depend on what this machine has installed.
TEST(Paths, AssetsPathBesideTheExecutable)
{
    VeyrTest::inFreshProcess([&] {
        TempDir installed; // no sp.dat in it
        Details::installedAssetsFolder = installed.path() + "/";
        VeyrTest::unsetEnv("VEYR_ASSETS_FOLDER");
        EXPECT_EQ(assetsPath(), ExePath(false) + "assets/");
    });
}

TEST(Paths, AssetsPathKeepsAnEndingSeparator)
{
    VeyrTest::inFreshProcess([&] {
        TempDir installed;
        Details::installedAssetsFolder = installed.path() + "/";
        // Through the store: the second change comes while the store's and the log's threads run.
        Config<ConfigKeys::assetsFolder>::set("data\\");
        EXPECT_EQ(assetsPath(), ExePath(false) + "data\\");
        Config<ConfigKeys::assetsFolder>::set("changed/");
        EXPECT_EQ(assetsPath(), ExePath(false) + "data\\"); // cached for the process
    });
}

TEST(Paths, InstalledAssetsTakePrecedence)
{
    VeyrTest::inFreshProcess([&] {
        TempDir installed;
        std::ofstream(installed.path() + "/sp.dat").put('x');
        Details::installedAssetsFolder = installed.path() + "/";
        VeyrTest::setEnv("VEYR_ASSETS_FOLDER", "data/");
        EXPECT_EQ(assetsPath(), installed.path() + "/");
    });
}

TEST(Paths, MakePathComparable)
{
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(makePathComparable("/a/./b/../c"), "/a/c");
    EXPECT_EQ(makePathComparable("x/../y"), cwd + "/y");
    EXPECT_EQ(makePathComparable("/a//b"), "/a/b");
}

TEST(Paths, CommonAppDataPathFromHome)
{
    VeyrTest::inFreshProcess([&] {
        TempDir home;
        VeyrTest::setEnv("HOME", home.path().c_str());
        EXPECT_EQ(CommonAppDataPath(false), home.path() + "/.config/veyr/");
        EXPECT_FALSE(isDirectory(home.path() + "/.config"));
        {
            VeyrTest::LogCapture capture;
            EXPECT_EQ(CommonAppDataPath(true), home.path() + "/.config/veyr/");
            EXPECT_TRUE(isDirectory(home.path() + "/.config/veyr"));
            EXPECT_TRUE(capture.contains(LogLevel::Debug, "Creating common app data dir: " + home.path() + "/.config/veyr"));
            capture.clear();
            // Made again on every call; an existing directory is no failure and is not announced.
            EXPECT_EQ(CommonAppDataPath(true), home.path() + "/.config/veyr/");
            EXPECT_TRUE(capture.messages().empty());
        }
    });
}

TEST(Paths, CommonAppDataPathWithEmptyHomeUsesThePasswordDatabase)
{
    VeyrTest::inFreshProcess([&] {
        VeyrTest::setEnv("HOME", "");
        struct passwd* entry = ::getpwuid(::getuid());
        if (!entry || !entry->pw_dir || !*entry->pw_dir)
            EXPECT_EQ(thrownText([] { CommonAppDataPath(false); }).rfind("getpwuid_r", 0), 0u);
        else
            EXPECT_EQ(CommonAppDataPath(false), std::string(entry->pw_dir) + "/.config/veyr/");
    });
}

TEST(Paths, LogFilePath)
{
    VeyrTest::inFreshProcess([&] {
        TempDir home;
        VeyrTest::setEnv("HOME", home.path().c_str());
        const std::string expected = home.path() + "/.config/veyr/Logs/VeyrLog.log";
        EXPECT_EQ(GetLogFilePath(false), expected);
        EXPECT_FALSE(isDirectory(home.path() + "/.config"));
        EXPECT_EQ(GetLogFilePath(true), expected);
        EXPECT_TRUE(isDirectory(home.path() + "/.config/veyr/Logs"));
        // No file yet, so nothing is opened.
        EXPECT_FALSE(OpenLogFileInEditor());
    });
}

TEST(Paths, MakeDir)
{
    TempDir dir;
    const std::string deep = dir.path() + "/a/b/c";
    EXPECT_EQ(thrownText([&] { MakeDir(deep, false); }).rfind("unable to make directory " + deep + ": ", 0), 0u);
    MakeDir(deep, true);
    EXPECT_TRUE(isDirectory(deep));
    EXPECT_NO_THROW(MakeDir(deep, true));
    EXPECT_NO_THROW(MakeDir(deep, false));
    EXPECT_NO_THROW(MakeDir(dir.path() + "/a/b/c/", true));

    // Below a regular file: the file-system error is carried.
    const std::string file = dir.path() + "/file";
    WriteFile(file, "x", 1);
    for (bool recursive : {false, true}) {
        std::string error = thrownText([&] { MakeDir(file + "/sub", recursive); });
        EXPECT_EQ(error.rfind("unable to make directory " + file + "/sub: ", 0), 0u) << error;
        EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    }
    // A regular file where the directory should be fails without recursion.
    EXPECT_EQ(thrownText([&] { MakeDir(file, false); }).rfind("unable to make directory " + file + ": ", 0), 0u);
}

TEST(Paths, WriteFileAndFileExists)
{
    TempDir dir;
    const std::string path = dir.path() + "/data.bin";
    EXPECT_FALSE(fileExists(path));
    const std::string bytes("a\0b\nc", 5);
    WriteFile(path, bytes.data(), bytes.size());
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(readAll(path), bytes);
    // Replaced, also by nothing.
    WriteFile(path, "zz", 2);
    EXPECT_EQ(readAll(path), "zz");
    WriteFile(path, nullptr, 0);
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(readAll(path), "");

    const std::string missing = dir.path() + "/no/such/file";
    EXPECT_EQ(thrownText([&] { WriteFile(missing, "x", 1); }), "Error writing " + missing + ": unable to open file");
    EXPECT_FALSE(fileExists(missing));
}

TEST(Paths, WriteFileReportsAFullDisk)
{
    // Every Linux system has /dev/full; a machine without it cannot run this check at all.
    ASSERT_EQ(::access("/dev/full", W_OK), 0) << "/dev/full is missing or not writable";
    // A failed write used to be reported as success.
    std::string error = thrownText([] { WriteFile("/dev/full", "x", 1); });
    EXPECT_EQ(error.rfind("Error writing /dev/full: write failed: ", 0), 0u) << error;
}

TEST(OpenFile, OpenDirRefusesWhatIsNotADirectory)
{
    TempDir dir;
    EXPECT_EQ(thrownText([&] { OpenDir(dir.path() + "/missing"); }), "No directory at " + dir.path() + "/missing");
    WriteFile(dir.path() + "/file", "x", 1);
    EXPECT_EQ(thrownText([&] { OpenDir(dir.path() + "/file"); }), "No directory at " + dir.path() + "/file");
}

namespace {

// Set by the test below: fork handlers then stall in every process but the one that forked.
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

} // namespace

// The short-lived child used to fork the opener, running the host's fork handlers in a child of
// a multi-threaded process: one waiting there for a lock never freed held the caller with it.
TEST(OpenFile, ReturnsWhateverTheHostsForkHandlersDoInAChild)
{
    TempDir dir;
    ASSERT_EQ(::pthread_atfork(stallOutsideTheForkingProcess, nullptr, nullptr), 0);
    forkingProcess = ::getpid();
    const auto start = std::chrono::steady_clock::now();
    OpenFile(dir.path() + "/nothing-to-open");
    const auto took = std::chrono::steady_clock::now() - start;
    forkingProcess = 0;
    EXPECT_LT(took, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(OpenFile, LeavesNoChildBehind)
{
    TempDir dir;
    OpenFile(dir.path() + "/nothing-to-open");
    // The opener was handed to init: this process has no child left to reap, dead or alive.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
