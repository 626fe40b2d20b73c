// The configuration file store: parsing the file, rewriting it, and reloading it lazily. Each
// case runs in its own process with its own home, since the store loads once per process.
#include "common/linux/ConfigFile.h"

#include "common/Config.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::eventually;
using VeyrTest::firstConfigLoadReport;
using VeyrTest::LogCapture;
using VeyrTest::TempHome;

namespace {

// One row: a file's text and what two settings read from it. A null file means none is written,
// and a setting the file does not supply is expected at its default, veyr-service or 5395.
struct ParseCase {
    const char* name;
    const char* file;
    const char* name2;   // expected RUNTIME_SERVICE_NAME (a log key here would redirect the log)
    int port;            // expected LOG_SEND_PORT
    const char* warning; // a line the load's report holds at Warning level, or ""
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ConfigFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigFileParse, Reads)
{
    VeyrTest::inFreshProcess([&] {
        const auto& c = GetParam();
        TempHome home;
        // The capture has to exist before the first value call below, since that call loads the
        // file and causes the report.
        LogCapture capture;
        if (c.file)
            home.writeConfig(c.file);
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), c.name2);
        EXPECT_EQ(Config<ConfigKeys::logSendPort>::value(), c.port);
        auto report = firstConfigLoadReport(capture);
        EXPECT_EQ(report.second.rfind("Loading config at " + home.configPath() + "\n", 0), 0u) << report.second;
        // An empty warning means the load is expected to be reported at Debug; one bad line raises
        // the whole report to Warning.
        if (*c.warning) {
            EXPECT_EQ(report.first, LogLevel::Warning);
            // The line break and tab in front and the line break behind make the search match a
            // whole line of the report, not part of a longer one.
            EXPECT_NE(report.second.find(std::string("\n\t") + c.warning + "\n"), std::string::npos) << report.second;
        } else {
            EXPECT_EQ(report.first, LogLevel::Debug) << report.second;
        }
        // Nothing here is a bad value: a key that does not match is simply not found.
        for (const auto& line : capture.messages())
            EXPECT_NE(line.first, LogLevel::Error) << line.second;
    });
}

// The rows fix the parsing rules. White space is trimmed at the ends of a line but not around the
// equals sign, so "LOG_SEND_PORT = 6000" does not match the key and the port stays 5395. The first
// equals sign splits the line: "a=b=c" is a whole value. A # starts a comment only at the
// beginning of the trimmed line, so "a#b" survives. Of two entries for a key the first wins,
// unless its value is empty: then "second" is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileParse,
    ::testing::Values(
        ParseCase{"Plain", "RUNTIME_SERVICE_NAME=h\nLOG_SEND_PORT=6000\n", "h", 6000, ""},
        ParseCase{"Comments", "# top\n\n\n   \t# indented\nRUNTIME_SERVICE_NAME=a#b\n#LOG_SEND_PORT=1\n", "a#b", 5395, ""},
        ParseCase{"Crlf", "RUNTIME_SERVICE_NAME=h\r\nLOG_SEND_PORT=6000\r\n", "h", 6000, ""},
        ParseCase{"NoFinalLineFeed", "LOG_SEND_PORT=6000", "veyr-service", 6000, ""},
        ParseCase{"OuterWhiteSpace", "  \tRUNTIME_SERVICE_NAME=h \t\nLOG_SEND_PORT=6000", "h", 6000, ""},
        ParseCase{"SpacesAroundEquals", "LOG_SEND_PORT = 6000\nRUNTIME_SERVICE_NAME =h\n", "veyr-service", 5395, ""},
        ParseCase{"EqualsInValue", "RUNTIME_SERVICE_NAME=a=b=c\n", "a=b=c", 5395, ""},
        ParseCase{"Duplicate", "RUNTIME_SERVICE_NAME=first\nRUNTIME_SERVICE_NAME=second\n", "first", 5395,
                  "Duplicate key: RUNTIME_SERVICE_NAME"},
        ParseCase{"EmptyValueThenValue", "RUNTIME_SERVICE_NAME=\nRUNTIME_SERVICE_NAME=second\n", "second", 5395,
                  "Empty value for key RUNTIME_SERVICE_NAME"},
        ParseCase{"NoEquals", "garbage\nLOG_SEND_PORT=6000\n", "veyr-service", 6000, "No equals sign on line"},
        ParseCase{"EmptyKey", "=value\nLOG_SEND_PORT=6000\n", "veyr-service", 6000, "Empty key"},
        ParseCase{"NoFile", nullptr, "veyr-service", 5395, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One row: the file before, a write through Config, the exact bytes expected after it, and a piece
// of text that some log message has to contain.
struct WriteCase {
    const char* name;
    const char* before; // nullptr: no file
    std::function<void()> write;
    const char* after; // nullptr: no file
    const char* reportLine;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class ConfigFileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ConfigFileWrite, Bytes)
{
    VeyrTest::inFreshProcess([&] {
        const auto& c = GetParam();
        TempHome home;
        // The file has to be in place before write runs, because the first use of the store in
        // this process loads it.
        if (c.before)
            home.writeConfig(c.before);
        LogCapture capture;
        c.write();
        if (c.after)
            EXPECT_EQ(home.readConfig(), c.after);
        else
            EXPECT_FALSE(home.configExists());
        // Log messages may arrive after the write has returned, so the search is repeated until
        // the text turns up or eventually gives up.
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : capture.messages())
                if (line.second.find(c.reportLine) != std::string::npos)
                    return true;
            return false;
        })) << c.reportLine;
        // The capture must outlive the first load's report, which comes from another thread.
        EXPECT_FALSE(firstConfigLoadReport(capture).second.empty());
        // No temporary file is left next to the config file.
        if (c.after) {
            // The name is built from this process's id, which fits because the store writes in
            // this same process; a failing stat shows that nothing has that name.
            struct stat info {};
            EXPECT_NE(::stat((home.configPath() + ".tmp" + std::to_string(::getpid())).c_str(), &info), 0);
        }
    });
}

// A rewrite keeps the valid entries in their order, drops comments and bad lines, and puts a new
// key last. In Append, "A=1" with its line feed is 4 bytes and "STEREO_CAMERA_PID=6000" with its
// own is 23, hence 27. When the value is unchanged the file is not rewritten, so its comment
// stays. A default is not written if the key is absent, but it does replace a different value in
// the file: 7 becomes 2 in DefaultInFile. A float is written with nine significant digits, enough
// to read the same float back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileWrite,
    ::testing::Values(
        WriteCase{"Append", "# note\nA=1\n", [] { Config<ConfigKeys::stereoCameraPID>::set(6000); },
                  "A=1\nSTEREO_CAMERA_PID=6000\n", "\tWriting 27 bytes to "},
        WriteCase{"Replace", "X= spaced \nSTEREO_CAMERA_PID=1\nbad line\n",
                  [] { Config<ConfigKeys::stereoCameraPID>::set(6000); }, "X= spaced\nSTEREO_CAMERA_PID=6000\n",
                  "Setting STEREO_CAMERA_PID to 6000\n"},
        WriteCase{"Unchanged", "# kept\nSTEREO_CAMERA_PID=6000\n", [] { Config<ConfigKeys::stereoCameraPID>::set(6000); },
                  "# kept\nSTEREO_CAMERA_PID=6000\n", "\tValue unchanged (not writing file)\n"},
        WriteCase{"DefaultNotInFile", nullptr, [] { Config<ConfigKeys::stereoCameraPID>::set(2); }, nullptr,
                  "\tValue is default (not writing file)\n"},
        WriteCase{"DefaultInFile", "STEREO_CAMERA_PID=7\n", [] { Config<ConfigKeys::stereoCameraPID>::set(2); },
                  "STEREO_CAMERA_PID=2\n", "Writing 20 bytes"},
        WriteCase{"DefaultAfterRead", nullptr,
                  [] {
                      // This read is the whole difference from DefaultNotInFile: after it, setting
                      // the same default 2 does write the line, and so creates the file.
                      Config<ConfigKeys::stereoCameraPID>::value();
                      Config<ConfigKeys::stereoCameraPID>::set(2);
                  },
                  "STEREO_CAMERA_PID=2\n", "Writing 20 bytes"},
        WriteCase{"EmptyString", "B=2\n",
                  [] {
                      // An empty string that was set is a real value and reads back as empty, not
                      // as the default, although the parser passes over an empty value found in a
                      // file.
                      Config<ConfigKeys::runtimeServiceName>::set("");
                      EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "");
                  },
                  "B=2\nRUNTIME_SERVICE_NAME=\n", "Setting RUNTIME_SERVICE_NAME to \n"},
        WriteCase{"Float", nullptr, [] { Config<ConfigKeys::iod>::set(0.8f); }, "IOD=0.800000012\n",
                  "Setting IOD to 0.800000012"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFileStore, RereadsTheFileAfterThreeSeconds)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("RUNTIME_SERVICE_NAME=before\n");
        LogCapture capture;
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "before");
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "before"); // within 3 s: no reload
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);          // missing: the default
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);
        // Waiting for the first report here keeps it from arriving late, after the capture has
        // been cleared for the reload.
        EXPECT_FALSE(firstConfigLoadReport(capture).second.empty());
        home.writeConfig("RUNTIME_SERVICE_NAME=after\nSTEREO_CAMERA_FPS=6000\nHARDWARE_TAG_MASK=5\n");
        // The file has changed, but less than 3 s have passed since the load, so the old value and
        // the default for the missing key both still stand.
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "before");
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 127);
        // 300 ms more than the 3 s interval, so the next read is certain to find the reload due.
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        capture.clear();
        // A key read as missing before still makes the reload when it is due.
        EXPECT_EQ(Config<ConfigKeys::hardwareTagMask>::value(), 5);
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "after");
        // The report lists the keys in alphabetical order, not in the order of the file, where
        // HARDWARE_TAG_MASK comes last.
        EXPECT_TRUE(capture.contains(LogLevel::Debug, "Reloading config at " + home.configPath() +
                                                          "\n\tHARDWARE_TAG_MASK = 5\n\tRUNTIME_SERVICE_NAME = after"
                                                          "\n\tSTEREO_CAMERA_FPS = 6000\n"));
        // The first read of another key after the reload answers from memory.
        capture.clear();
        // This key has not been read before, yet its new value is known: a reload takes in the
        // whole file, not just the key that caused it.
        EXPECT_EQ(Config<ConfigKeys::stereoCameraFPS>::value(), 6000);
        EXPECT_TRUE(capture.messages().empty());

        // A reload that finds nothing new logs nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "after");
        EXPECT_TRUE(capture.messages().empty());
    });
}

TEST(ConfigFileStore, WriteAfterHalfASecondKeepsExternalEdits)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("A=1\n");
        // This read loads the file while it holds A=1, so the store has an outdated copy once the
        // file is edited below.
        EXPECT_EQ(Config<ConfigKeys::runtimeServiceName>::value(), "veyr-service");
        home.writeConfig("A=2\nB=3\n");
        // Longer than the half second after which a write reads the file again first, but well
        // short of the 3 s after which a read would reload it.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // Written from the copy in memory, the file would fall back to A=1 and lose B=3.
        Config<ConfigKeys::runtimeServiceName>::set("h");
        EXPECT_EQ(home.readConfig(), "A=2\nB=3\nRUNTIME_SERVICE_NAME=h\n");
    });
}

TEST(ConfigFileStore, UnreadableFileIsAnErrorAndIsNotReplaced)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        home.writeConfig("A=1\n");
        ::chmod(home.configPath().c_str(), 0);
        // Root reads any file, so the store runs as an unprivileged user in a child.
        pid_t child = ::fork();
        // The parent has not touched the store before the fork, so the child does its own first
        // load.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The directories have to be opened up before setuid, since the new user could not
            // change them. With mode 0777 on them, the refusal comes from the file's own mode 0
            // and not from a directory on the way.
            if (::getuid() == 0) {
                ::chmod(home.path().c_str(), 0777);
                ::chmod((home.path() + "/.config").c_str(), 0777);
                ::chmod(home.configDir().c_str(), 0777);
                if (::setuid(65534) != 0)
                    ::_exit(10);
            }
            LogCapture capture;
            // An unreadable file does not make a read fail: the caller gets the default, and the
            // error goes to the log.
            if (Config<ConfigKeys::logSendPort>::value() != 5395)
                ::_exit(11);
            bool reported = eventually([&] {
                for (const auto& line : capture.lines())
                    if (line.first == LogLevel::Error &&
                        line.second.find("\nConfig file error: open: 13 Permission denied\n") != std::string::npos)
                        return true;
                return false;
            });
            if (!reported)
                ::_exit(12);
            // Past the half second, so the set below has to go back to the file, which it still
            // cannot open.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            try {
                // The set has to throw. If it returns, the child exits with 13; otherwise control
                // passes through the empty handler to exit code 0.
                Config<ConfigKeys::logSendPort>::set(6000);
                ::_exit(13);
            } catch (const std::exception&) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The code tells which step failed: 10 for setuid, 11 for a wrong value, 12 for a missing
        // report, 13 for a set that did not throw.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        ::chmod(home.configPath().c_str(), 0644);
        // Mode 0 alone would not protect the contents, since replacing a file by renaming needs
        // write access to the directory, which the child had. The mode is restored first so that
        // the parent can read the file.
        EXPECT_EQ(home.readConfig(), "A=1\n");
    });
}

TEST(ConfigFileStore, WriteKeepsModeAndFollowsLinks)
{
    VeyrTest::inFreshProcess([&] {
        TempHome home;
        ::mkdir((home.path() + "/.config").c_str(), 0755);
        ::mkdir(home.configDir().c_str(), 0755);
        // The real file lies outside the configuration directory, with a mode of 0600 that a newly
        // created file would not normally get, so a lost mode shows.
        std::string real = home.path() + "/dotfiles.config";
        { std::ofstream(real) << "A=1\n"; }
        ::chmod(real.c_str(), 0600);
        ASSERT_EQ(::symlink(real.c_str(), home.configPath().c_str()), 0);
        Config<ConfigKeys::logSendPort>::set(6000);
        struct stat info {};
        // lstat examines the link itself: a rename onto the configuration path would have left a
        // regular file there.
        ASSERT_EQ(::lstat(home.configPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        // stat on the target shows that the write went through the link and kept the permission
        // bits, which the mask separates from the file type.
        ASSERT_EQ(::stat(real.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(home.readConfig(), "A=1\nLOG_SEND_PORT=6000\n");
    });
}

// A FIFO at the configuration path used to hold the first configuration read, and so every
// exported call, in open until some writer came. It is reported as an unreadable file is.
TEST(ConfigFileStore, NonRegularFileAtThePathIsAnErrorAndDoesNotBlock)
{
    VeyrTest::inFreshProcess([&] {
        struct Case {
            const char* kind;
            std::function<int(const std::string&)> make;
        };
        // The two kinds behave differently on Linux: opening a FIFO for reading waits for a
        // writer, while a directory can be opened for reading and fails only when read. Both have
        // to end in the same message.
        const Case cases[] = {
            {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644); }},
            {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0755); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            TempHome home;
            ::mkdir((home.path() + "/.config").c_str(), 0755);
            ::mkdir(home.configDir().c_str(), 0755);
            ASSERT_EQ(c.make(home.configPath()), 0);
            // The store loads once per process: each case reads in a child of its own.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                LogCapture capture;
                // As with an unreadable file, the read has to return the default rather than throw
                // or wait.
                if (Config<ConfigKeys::logSendPort>::value() != 5395)
                    ::_exit(11);
                const bool reported = eventually([&] {
                    for (const auto& line : capture.lines())
                        if (line.first == LogLevel::Error &&
                            line.second.find("\nConfig file error: open: not a regular file\n") != std::string::npos)
                            return true;
                    return false;
                });
                ::_exit(reported ? 0 : 12);
            }
            int status = 0;
            pid_t done = 0;
            // With WNOHANG, waitpid returns 0 while the child is still running, so the parent
            // polls for at least 20 s (2000 times 10 ms) and a blocked child cannot hang the test.
            for (int i = 0; i < 2000 && done == 0; ++i) {
                done = ::waitpid(child, &status, WNOHANG);
                if (done == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A blocked child is killed and then waited for, so that no zombie is left, and the
            // loop goes on to the next kind.
            if (done == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the configuration read blocked";
                continue;
            }
            // A failed waitpid returns -1, which also ends the polling loop, so the id is checked
            // before the status is used.
            ASSERT_EQ(done, child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    });
}

} // namespace
