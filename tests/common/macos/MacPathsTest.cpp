// The executable's path as the process was started (through links, relative to its working
// directory, or too long to hold) and the per-user data directory under the home directory.
#include "common/Log.h"
#include "common/Paths.h"
#include "platform/macos/standin/ProcessServicesFaults.h"

#include "platform/macos/MacTempDir.h"
#include "platform/macos/SpawnSelf.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

namespace fs = boost::filesystem;

// Writes the two forms of ExePath and every Error line logged meanwhile, one per line.
void reportExePath()
{
    VeyrTest::LogCapture capture;
    const std::string full = ExePath(true);
    const std::string directory = ExePath(false);
    std::printf("full=%s\ndir=%s\n", full.c_str(), directory.c_str());
    for (const auto& line : capture.messages())
        if (line.first == LogLevel::Error)
            std::printf("error=%s\n", line.second.c_str());
}

// The value of "key=" lines of the output, joined by '|' when there are several.
std::string field(const std::string& output, const std::string& key)
{
    std::istringstream lines(output);
    std::string line, found;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0)
            found += (found.empty() ? "" : "|") + line.substr(key.size() + 1);
    return found;
}

using TempDir = VeyrTest::MacTempDir;

} // namespace

VEYR_CHILD_MAIN(ReportExePath) { reportExePath(); }

VEYR_CHILD_MAIN(ReportExePathOf4096)
{
    MacStandIn::setExecutablePath(std::string(4096, 'a'));
    reportExePath();
}

VEYR_CHILD_MAIN(ReportExePathOf4095)
{
    MacStandIn::setExecutablePath(std::string(4095, 'a'));
    reportExePath();
}

TEST(MacPaths, ExePathIsTheCanonicalTargetOfThePathTheProcessStartedFrom)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string real = VeyrTest::selfExecutable();
    const std::string realDirectory = real.substr(0, real.rfind('/') + 1);
    ASSERT_EQ(::symlink(real.c_str(), (dir.path + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir.path + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../link", (dir.path + "/sub/chain").c_str()), 0);

    struct Case {
        const char* name;
        std::string program;
        std::string directory;
    } cases[] = {
        {"its own path", real, ""},
        {"an absolute link", dir.path + "/link", ""},
        {"a relative link", "./link", dir.path},
        {"a link to a link, with dots", "../sub/./chain", dir.path + "/sub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = VeyrTest::spawnSelf("ReportExePath", c.program, c.directory);
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(field(child.out, "full"), real);
        EXPECT_EQ(field(child.out, "dir"), realDirectory) << "the directory keeps its trailing slash";
        EXPECT_EQ(field(child.out, "error"), "");
    }
}

TEST(MacPaths, ExePathThatCannotBeHeldOrResolvedGivesTheErrorPath)
{
    // 4096 bytes leave no room for the terminating zero; 4095 fit but name no file.
    auto tooLong = VeyrTest::spawnSelf("ReportExePathOf4096");
    EXPECT_EQ(tooLong.exitCode, 0);
    EXPECT_EQ(field(tooLong.out, "error"), "Unable to get exe path: path too long") << "logged once";
    EXPECT_EQ(field(tooLong.out, "full"), "exepatherror/exepath");
    EXPECT_EQ(field(tooLong.out, "dir"), "exepatherror/");

    auto unresolved = VeyrTest::spawnSelf("ReportExePathOf4095");
    EXPECT_EQ(unresolved.exitCode, 0);
    const std::string error = field(unresolved.out, "error");
    EXPECT_EQ(error.rfind("Unable to get exe path: ", 0), 0u) << error;
    EXPECT_EQ(error.find("path too long"), std::string::npos) << error;
    EXPECT_EQ(field(unresolved.out, "full"), "exepatherror/exepath");
}

TEST(MacPaths, CommonAppDataPathIsVeyrInTheApplicationSupportFolder)
{
    // The test process's own fresh home directory, which nothing has used yet.
    const std::string home = std::getenv("HOME");
    const std::string expected = home + "/Library/Application Support/VEYR/";
    const std::string library = home + "/Library";

    EXPECT_EQ(CommonAppDataPath(false), expected);
    EXPECT_FALSE(fs::exists(library)) << "asking for the path makes nothing";

    // A file where a parent folder belongs stops the creation, with the path in the message.
    { std::ofstream(library) << "in the way"; }
    const std::string blocked = thrownText([] { CommonAppDataPath(true); });
    EXPECT_EQ(blocked.rfind("unable to make directory " + expected + ": ", 0), 0u) << blocked;
    ASSERT_EQ(::unlink(library.c_str()), 0);

    EXPECT_EQ(CommonAppDataPath(true), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // Made again when removed later: only the text is cached.
    fs::remove_all(library);
    EXPECT_EQ(CommonAppDataPath(true), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}
