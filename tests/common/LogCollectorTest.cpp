// The log's lines as the runtime's log collector receives them: a real ZeroMQ PULL socket plays
// the collector, and a copy of this test binary, placed under a name that needs escaping, plays
// the logging process.
#include "common/Config.h"
#include "common/Log.h"
#include "common/ZmqSocket.h"

#include "support/ChildMain.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;

namespace {

constexpr char kHelperModeVariable[] = "VEYR_TEST_LOG_HELPER_MODE";

// A bound PULL socket on a free port of the loopback interface.
class Collector {
public:
    Collector() : pull_("tcp://127.0.0.1:*")
    {
        std::string endpoint = pull_.getLastEndpoint();
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    const std::string& port() const { return port_; }

    // The next line, or empty after the time-out. The configuration store's first-load report
    // arrives from a thread of its own at any point, so it is passed over.
    Optional<std::string> next(int timeoutMs = 30000)
    {
        for (;;) {
            auto bytes = pull_.pollAndRecv(timeoutMs);
            if (!bytes)
                return {};
            std::string line(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            if (line.find("_MLoading config at ") == std::string::npos)
                return line;
        }
    }

private:
    ZmqPullSocket pull_;
    std::string port_;
};

std::string escaped(const std::string& value)
{
    std::string out;
    Details::appendEscaped(out, value);
    return out;
}

uint64_t decodeTimeDigits(const std::string& digits)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t value = 0;
    for (char c : digits) {
        auto index = alphabet.find(c);
        EXPECT_NE(index, std::string::npos) << digits;
        value = value * 64 + index;
    }
    return value;
}

uint64_t nowMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Checks everything of a line but the time digits byte for byte; the time must lie in the window.
void expectLine(const Optional<std::string>& line, const std::string& levelAttribute, const std::string& exe,
                const std::string& message, uint64_t fromMicros, uint64_t toMicros)
{
    ASSERT_TRUE(line.hasValue()) << "no line for " << message;
    const std::string head = "1" + levelAttribute + "_e" + escaped(exe) + "_t";
    ASSERT_EQ(line->substr(0, head.size()), head) << *line;
    auto messageStart = line->find("_M", head.size());
    ASSERT_NE(messageStart, std::string::npos) << *line;
    EXPECT_EQ(line->substr(messageStart + 2), message);
    uint64_t micros = decodeTimeDigits(line->substr(head.size(), messageStart - head.size()));
    EXPECT_GE(micros, fromMicros);
    EXPECT_LE(micros, toMicros);
}

// A copy of this binary at a path holding an underscore and a backslash, run in a child with
// the log pointed at the collector. The child logs, then waits until its stdin closes, so that
// its lines have left before it exits.
class HelperProcess {
public:
    HelperProcess(const std::string& mode, const std::string& port)
    {
        char pattern[] = "/tmp/veyr_log\\test_XXXXXX";
        char* dir = ::mkdtemp(pattern);
        if (!dir)
            throw std::runtime_error("mkdtemp failed");
        directory_ = dir;
        std::string copy = directory_ + "/Log_Helper\\copy";
        // Copied from the path the link names: under user-mode emulation /proc/self/exe opens
        // as this program but stats as the emulator, whose size a copy then expects.
        std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        char resolved[PATH_MAX];
        if (!::realpath(copy.c_str(), resolved))
            throw std::runtime_error("realpath failed");
        exePath_ = resolved;

        // The child's settings go into the environment it is started with: this process has
        // threads (the collector's) and changes its own environment for no one.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name != kHelperModeVariable && name != "VEYR_LOG_SEND_PORT" && name != "VEYR_LOG_SEND_HOST" &&
                name != "VEYR_LOG_WRITE_TO_STDOUT")
                environment.push_back(text);
        }
        environment.push_back(std::string(kHelperModeVariable) + "=" + mode);
        environment.push_back("VEYR_LOG_SEND_PORT=" + port);
        environment.push_back("VEYR_LOG_SEND_HOST=127.0.0.1");
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string child = VeyrTest::childMainArgument("LogCollectorHelper");

        int input[2];
        int errors[2];
        if (::pipe(input) != 0 || ::pipe(errors) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(errors[1], STDERR_FILENO);
            ::close(input[0]);
            ::close(input[1]);
            ::close(errors[0]);
            ::close(errors[1]);
            char* const argv[] = {exePath_.data(), const_cast<char*>(child.c_str()), nullptr};
            ::execve(exePath_.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(errors[1]);
        release_ = input[1];
        errors_ = errors[0];
    }

    ~HelperProcess()
    {
        finish();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    const std::string& exePath() const { return exePath_; }

    // Lets the child exit; returns its standard error and its exit status.
    std::pair<std::string, int> finish()
    {
        if (pid_ <= 0)
            return {stderr_, status_};
        ::close(release_);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(errors_, buffer, sizeof buffer)) > 0)
            stderr_.append(buffer, static_cast<size_t>(n));
        ::close(errors_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return {stderr_, status_};
    }

private:
    std::string directory_;
    std::string exePath_;
    pid_t pid_ = -1;
    int release_ = -1;
    int errors_ = -1;
    std::string stderr_;
    int status_ = -1;
};

void waitForRelease()
{
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
}

} // namespace

// The logging side of the tests below, run in a child process.
VEYR_CHILD_MAIN(LogCollectorHelper)
{
    const char* mode = std::getenv(kHelperModeVariable);
    if (!mode)
        return;
    if (std::string(mode) == "lines") {
        Log(LogLevel::Debug) << "plain_debug \\ back";
        Log(LogLevel::Warning) << "disk_full";
        Log(LogLevel::Error) << "e_r\\r " << 42;
        waitForRelease();
    } else if (std::string(mode) == "lengths") {
        Log(LogLevel::Debug) << std::string(5000, 'L');
        Log(LogLevel::Warning) << std::string(400, 'm') + "_x";
        Log(LogLevel::Debug) << "s";
        waitForRelease();
    } else if (std::string(mode) == "shutdown") {
        // Made before the logger, so destroyed after it.
        static struct LateLogger {
            ~LateLogger() { Log(LogLevel::Warning) << "after_exit"; }
        } late;
        (void)late;
        Log(LogLevel::Debug) << "before exit";
        waitForRelease();
    }
}

TEST(LogCollector, LinesArriveByteForByteWithTheExecutableEscaped)
{
    Collector collector;
    uint64_t before = nowMicros();
    HelperProcess helper("lines", collector.port());
    const std::string& exe = helper.exePath();
    ASSERT_NE(exe.find('_'), std::string::npos);
    ASSERT_NE(exe.find('\\'), std::string::npos);

    auto first = collector.next();
    auto debug = collector.next();
    auto warning = collector.next();
    auto error = collector.next();
    uint64_t after = nowMicros();
    auto [errors, status] = helper.finish();
    EXPECT_EQ(status, 0) << errors;

    // The path is escaped in the attribute but not in the message.
    expectLine(first, "", exe, "New log client 1.0.1 " + exe, before, after);
    expectLine(debug, "", exe, "plain_debug \\ back", before, after);
    expectLine(warning, "_lW", exe, "disk_full", before, after);
    expectLine(error, "_lE", exe, "e_r\\r 42", before, after);
    EXPECT_FALSE(collector.next(100).hasValue());
}

// Lines longer and shorter than the line's stack room, one after another from one thread: each
// line carries its own message and nothing of the one before.
TEST(LogCollector, LinesOfEveryLengthInARowArriveWhole)
{
    Collector collector;
    uint64_t before = nowMicros();
    HelperProcess helper("lengths", collector.port());
    const std::string& exe = helper.exePath();
    auto first = collector.next();
    auto longest = collector.next();
    auto longer = collector.next();
    auto shortest = collector.next();
    uint64_t after = nowMicros();
    auto [errors, status] = helper.finish();
    EXPECT_EQ(status, 0) << errors;
    expectLine(first, "", exe, "New log client 1.0.1 " + exe, before, after);
    expectLine(longest, "", exe, std::string(5000, 'L'), before, after);
    expectLine(longer, "_lW", exe, std::string(400, 'm') + "_x", before, after);
    expectLine(shortest, "", exe, "s", before, after);
}

TEST(LogCollector, AfterShutdownLinesGoToStderrNotToTheCollector)
{
    Collector collector;
    uint64_t before = nowMicros();
    HelperProcess helper("shutdown", collector.port());
    auto first = collector.next();
    auto line = collector.next();
    uint64_t after = nowMicros();
    auto [errors, status] = helper.finish();
    EXPECT_EQ(status, 0) << errors;
    expectLine(first, "", helper.exePath(), "New log client 1.0.1 " + helper.exePath(), before, after);
    expectLine(line, "", helper.exePath(), "before exit", before, after);
    EXPECT_NE(errors.find("Not sending log: 1 after_exit\n"), std::string::npos) << errors;
    EXPECT_FALSE(collector.next(200).hasValue());
}

TEST(LogCollector, NoCollectorNeverBlocksOrThrows)
{
    // In a fresh process, whose logger this test makes; the port goes into the configuration
    // file, as the collector's sockets run threads by the time it is known. The home is made
    // first, while the process runs one thread, so that it is the configuration's.
    VeyrTest::inFreshProcess([&] {
        VeyrTest::TempHome home;
        // A port that was free a moment ago: nothing listens there.
        std::string port;
        {
            Collector gone;
            port = gone.port();
        }
        // In the store's file before its first load, whose report makes the logger.
        home.writeConfig("LOG_SEND_PORT=" + port + "\n");
        // The logger sends to that port and no other (the default port may have a listener).
        ASSERT_EQ(Config<ConfigKeys::logSendPort>::value(), std::stoi(port));
        VeyrTest::LogCapture capture;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i)
            EXPECT_NO_THROW(Log(LogLevel::Debug) << "line " << i);
        // Far beyond what 10,000 unsent lines cost; a send that waits for a peer would not finish.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // Lines that ZeroMQ drops are still seen by the sink; the store's first-load report, from
        // a thread of its own, may be among them.
        size_t lines = 0;
        for (const auto& line : capture.messages())
            lines += line.second.rfind("line ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(lines, 10000u);
    });
}

TEST(LogCollector, BadPortSettingIsReportedWithoutDeadlockAndDefaultUsed)
{
    VeyrTest::inFreshProcess([&] {
        // Set before the collector's sockets start their threads.
        VeyrTest::setEnv("VEYR_LOG_SEND_PORT", "not_a_port");
        Collector collector;
        testing::internal::CaptureStderr();
        // Reporting the bad value logs while the logger is being created on this thread.
        auto done = std::async(std::launch::async, [] { Log(LogLevel::Debug) << "after a bad port"; });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the first log deadlocked";
            std::_Exit(1);
        }
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("Not sending log: 0 Error processing config value: LOG_SEND_PORT from envvar: Unable to "
                              "cast value not_a_port: "),
                  std::string::npos)
            << errors;
    });
}

TEST(LogCollector, LoggerThatCannotBeCreatedIsRetriedOnTheNextMessage)
{
    VeyrTest::inFreshProcess([&] {
        // Through the configuration store: the collector's sockets run threads that may read the
        // environment while it changes. The host is in the store's file before its first load,
        // whose report makes the logger on a thread of its own.
        VeyrTest::TempHome home;
        home.writeConfig("LOG_SEND_HOST=*\n"); // ZeroMQ connects to no wildcard address
        Collector collector;
        Config<ConfigKeys::logSendPort>::set(std::stoi(collector.port()));
        VeyrTest::LogCapture capture;
        Log(LogLevel::Warning) << "lost";
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_FALSE(collector.next(200).hasValue());

        Config<ConfigKeys::logSendHost>::set("127.0.0.1");
        Log(LogLevel::Warning) << "kept";
        auto first = collector.next();
        ASSERT_TRUE(first.hasValue());
        EXPECT_NE(first->find("_MNew log client 1.0.1 "), std::string::npos) << *first;
        // The store's write reports itself in a Debug line first.
        auto kept = collector.next();
        while (kept.hasValue() && kept->substr(0, 4) != "1_lW")
            kept = collector.next();
        ASSERT_TRUE(kept.hasValue());
        EXPECT_EQ(kept->substr(0, 4), "1_lW");
        EXPECT_EQ(kept->substr(kept->size() - 6), "_Mkept");
        EXPECT_TRUE(capture.contains(LogLevel::Warning, "kept"));
        EXPECT_FALSE(capture.contains(LogLevel::Warning, "lost"));
    });
}
