// ctest-labels: unit
// The event file writer and the install identifier on the real file system: the exact bytes of
// a batch, a finished file that only ever appears by a rename out of "tmp", the format's limits,
// failures forced with files in the way, and the identifier shared by the processes of one user.
#include "client/analytics/AnalyticsEventFile.h"

#include "client/analytics/EventFileReader.h"
#include "common/Errors.h"
#include "common/Paths.h"

#include "support/ChildProcess.h"
#include "support/LogCapture.h"

#include "common/Config.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
namespace fs = std::filesystem;

namespace {

// The child processes below work in the parent's home, named by this variable, instead of the
// fresh one every test process gets.
constexpr char kSharedHomeVariable[] = "ANALYTICS_TEST_SHARED_HOME";

const std::regex kLowerCaseUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

bool sameEvents(const EventBatch& batch, const std::vector<DecodedEvent>& decoded)
{
    if (batch.size() != decoded.size())
        return false;
    auto d = decoded.begin();
    for (const Event& event : batch) {
        if (event.name != d->name || event.params != d->paramMap())
            return false;
        ++d;
    }
    return true;
}

Event event(std::string name, std::map<std::string, std::string> params = {})
{
    return Event{std::move(name), std::move(params)};
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> sharedHomeEnvironment()
{
    return {std::string(kSharedHomeVariable) + "=" + std::getenv("HOME")};
}

void useSharedHome()
{
    if (const char* home = std::getenv(kSharedHomeVariable))
        VeyrTest::setEnv("HOME", home);
}

std::vector<std::string> filesIn(const fs::path& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string regexEscaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Removes a directory tree at the end of a scope, whatever the test's outcome.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

class AnalyticsEventFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Veyr::Config<Veyr::ConfigKeys::analyticsLogging>::set(false);
        fs::remove_all(directory_);
    }
    void TearDown() override { Veyr::Config<Veyr::ConfigKeys::analyticsLogging>::set(false); }

    // The writer's Error lines logged since the index-th message.
    std::vector<std::string> errorsSince(size_t index) const
    {
        std::vector<std::string> errors;
        const auto all = log_.messages();
        for (size_t i = index; i < all.size(); ++i)
            if (all[i].first == LogLevel::Error)
                errors.push_back(all[i].second);
        return errors;
    }

    LogCapture log_; // before anything logs
    const fs::path directory_ = analyticsDirectory(false);
    const fs::path tmp_ = directory_ / "tmp";
};

EventBatch fixtureBatch()
{
    return {
        event("SessionUpdate", {{"Count", "0"},
                                {"_evtId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                                {"_exe", "AnalyticsEventFileTest"},
                                {"_instId", "7d3c1b2a-0e9f-4a8b-9c7d-6e5f4a3b2c1d"},
                                {"_sessionDur", "1500"},
                                {"_sessionId", "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"},
                                {"_time", "1767225600"},
                                {"_ver", "1.0.1"}}),
        event("Settings Changed", {{"Zebra", ""}, {"apple", std::string("\0\xff\n", 3)}, {"notes", std::string(300, 'v')}}),
        event("Bare"),
    };
}

// The fixture was composed by hand from the format: a SessionUpdate with its eight keys in
// byte order, an empty value (its key, then 00 00), raw value bytes and a 300-byte value whose
// length needs both bytes, and an event without parameters.
TEST_F(AnalyticsEventFileTest, BatchIsWrittenAsTheCommittedBytes)
{
    const std::string golden = readBytes(fs::path(__FILE__).parent_path() / "fixtures" / "three-events.vae");
    EventBatch batch = fixtureBatch();
    ASSERT_TRUE(sameEvents(batch, decodeEventFile(golden))) << "the reader disagrees with the fixture";

    ASSERT_TRUE(persistToDisk(batch));

    const auto files = finishedEventFiles(directory_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(hex(readBytes(files[0])), hex(golden));
    EXPECT_TRUE(filesIn(tmp_).empty());
    EXPECT_TRUE(errorsSince(0).empty());
    EXPECT_TRUE(sameEvents(batch, decodeEventFile(golden))) << "the batch stays the caller's";
}

// A reader of the directory must never meet a file being written: the final name may only
// come into being through the rename of a closed file in "tmp".
TEST_F(AnalyticsEventFileTest, FinishedFileAppearsOnlyAsTheRenameOfAClosedTemporaryFile)
{
    Veyr::Config<Veyr::ConfigKeys::analyticsLogging>::set(true);
    fs::create_directories(tmp_);
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
    const int directoryWatch = ::inotify_add_watch(watcher, directory_.c_str(), mask);
    const int tmpWatch = ::inotify_add_watch(watcher, tmp_.c_str(), mask);
    ASSERT_GE(directoryWatch, 0);
    ASSERT_GE(tmpWatch, 0);

    EventBatch batch = fixtureBatch();
    ASSERT_TRUE(persistToDisk(batch));

    std::vector<std::string> seen;
    uint32_t movedFrom = 0;
    uint32_t movedTo = 1;
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = ::read(watcher, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            std::string what = e->mask & IN_CREATE        ? "create"
                               : e->mask & IN_MODIFY      ? "modify"
                               : e->mask & IN_CLOSE_WRITE ? "close"
                               : e->mask & IN_MOVED_FROM  ? "moved-from"
                                                          : "moved-to";
            movedFrom = (e->mask & IN_MOVED_FROM) ? e->cookie : movedFrom;
            movedTo = (e->mask & IN_MOVED_TO) ? e->cookie : movedTo;
            std::string line = (e->wd == tmpWatch ? "tmp " : "dir ") + what + " " + (e->len ? e->name : "");
            if (seen.empty() || seen.back() != line)
                seen.push_back(line);
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watcher);

    const auto files = finishedEventFiles(directory_);
    ASSERT_EQ(files.size(), 1u);
    const std::string finalName = files[0].filename().string();
    const std::string identifier = finalName.substr(7);
    EXPECT_TRUE(std::regex_match(identifier, kLowerCaseUuid)) << finalName;
    const std::vector<std::string> expected = {"tmp create " + identifier, "tmp modify " + identifier,
                                               "tmp close " + identifier, "tmp moved-from " + identifier,
                                               "dir moved-to " + finalName};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(movedFrom, movedTo);
    EXPECT_EQ(log_.count("Writing 3 events to " + files[0].string()), 1u);
}

TEST_F(AnalyticsEventFileTest, TwoWritesInOneSecondGetTwoNames)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        fs::remove_all(directory_);
        EventBatch first{event("first")};
        EventBatch second{event("second")};
        const std::time_t start = std::time(nullptr);
        ASSERT_TRUE(persistToDisk(first));
        ASSERT_TRUE(persistToDisk(second));
        if (std::time(nullptr) == start)
            break;
    }
    std::vector<std::string> names;
    for (const auto& file : finishedEventFiles(directory_))
        for (const auto& decoded : decodeEventFile(readBytes(file)))
            names.push_back(decoded.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

TEST_F(AnalyticsEventFileTest, LargestFieldsOfTheFormatAreWritten)
{
    const std::string longest(kAnalyticsFormatLimit, 'x');
    EventBatch batch(kAnalyticsFormatLimit - 1, event("e"));
    batch.push_back(event(longest, {{longest, longest}}));

    ASSERT_TRUE(persistToDisk(batch));

    const auto files = finishedEventFiles(directory_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(sameEvents(batch, decodeEventFile(readBytes(files[0]))));
}

// The format stops at 65535: a field over it fails the write. A failed write used to leave its
// partial file in "tmp", one more at every retry.
TEST_F(AnalyticsEventFileTest, FieldOverTheFormatsLimitFailsTheWrite)
{
    const size_t tooBig = kAnalyticsFormatLimit + 1;
    std::map<std::string, std::string> manyParams;
    for (size_t i = 0; i < tooBig; ++i)
        manyParams.emplace(std::to_string(i), "");
    struct Case {
        const char* name;
        EventBatch batch;
    };
    const std::vector<Case> cases = {
        {"events", EventBatch(tooBig, event("e"))},
        {"name", {event(std::string(tooBig, 'n'))}},
        {"parameters", {event("p", manyParams)}},
        {"value", {event("v", {{"k", std::string(tooBig, 'x')}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory_);
        const size_t logged = log_.messages().size();
        EventBatch batch = c.batch;

        EXPECT_FALSE(persistToDisk(batch));

        EXPECT_EQ(errorsSince(logged),
                  std::vector<std::string>{"Unable to write analytics file: Too big for analytics format: 65536"});
        EXPECT_TRUE(finishedEventFiles(directory_).empty());
        EXPECT_EQ(filesIn(tmp_), std::vector<std::string>{});
        EXPECT_EQ(batch.size(), c.batch.size());
    }
}

// Failures forced with real files in the way. Each is one Error line, writes no finished file
// and leaves the batch as it was, so that the caller can try it again.
TEST_F(AnalyticsEventFileTest, FailuresAreOneErrorLineAndNoFile)
{
    // "tmp" as a link to a directory under /dev/shm, a mount of its own: refused as a link
    // before anything is written (it used to be written through, then fail the rename with
    // EXDEV).
    char otherMount[] = "/dev/shm/veyr-analytics-XXXXXX";
    ASSERT_NE(::mkdtemp(otherMount), nullptr);
    const RemovedAtExit removeOtherMount{otherMount};

    const std::string dir = regexEscaped(directory_.string());
    struct Case {
        const char* name;
        EventBatch batch;
        std::function<void()> setUp;
        std::string pattern; // of the message after the common prefix
    };
    const std::vector<Case> cases = {
        {"empty batch", {}, [] {}, "persistToDisk invoked while empty"},
        {"file at Analytics", fixtureBatch(), [&] { writeFile(directory_, "x"); },
         "unable to make directory " + dir + ": .+"},
        {"file at tmp", fixtureBatch(),
         [&] {
             writeFile(tmp_, "x");
         },
         "unable to make directory " + dir + "/tmp: .+"},
        {"tmp a link to another mount", fixtureBatch(),
         [&] {
             fs::create_directories(directory_);
             fs::create_directory_symlink(otherMount, tmp_);
         },
         "unable to make directory " + dir + "/tmp: .+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory_);
        c.setUp();
        const size_t logged = log_.messages().size();
        EventBatch batch = c.batch;

        EXPECT_FALSE(persistToDisk(batch));

        const auto errors = errorsSince(logged);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(std::regex_match(errors[0], std::regex("Unable to write analytics file: " + c.pattern))) << errors[0];
        EXPECT_TRUE(finishedEventFiles(directory_).empty());
        EXPECT_EQ(filesIn(tmp_), std::vector<std::string>{}) << "the partial file is removed";
        EXPECT_EQ(batch.size(), c.batch.size());
        if (c.batch.empty()) {
            EXPECT_FALSE(fs::exists(directory_)) << "nothing is made for an empty batch";
        }
    }
}

// A link at "tmp" to a directory elsewhere used to be followed: every event file was made and
// written in that directory before its rename.
TEST_F(AnalyticsEventFileTest, LinkAtTmpIsRefusedAndNothingIsWrittenThrough)
{
    char otherMount[] = "/dev/shm/veyr-analytics-XXXXXX";
    ASSERT_NE(::mkdtemp(otherMount), nullptr);
    const RemovedAtExit removeOtherMount{otherMount};
    const fs::path sameMount = fs::path(std::getenv("HOME")) / "elsewhere";
    const RemovedAtExit removeSameMount{sameMount};
    struct Case {
        const char* name;
        fs::path target;
    };
    const std::vector<Case> cases = {
        {"a directory beside the analytics directory", sameMount},
        {"a directory on another mount", otherMount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory_);
        fs::create_directories(c.target);
        fs::create_directories(directory_);
        fs::create_directory_symlink(c.target, tmp_);
        const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watcher, 0);
        ASSERT_GE(::inotify_add_watch(watcher, c.target.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_FROM), 0);
        const size_t logged = log_.messages().size();
        EventBatch batch = fixtureBatch();

        EXPECT_FALSE(persistToDisk(batch));

        alignas(inotify_event) char buffer[4096];
        const ssize_t length = ::read(watcher, buffer, sizeof buffer);
        ::close(watcher);
        EXPECT_LE(length, 0) << "something was made or written in the link's target";
        EXPECT_EQ(filesIn(c.target), std::vector<std::string>{});
        EXPECT_TRUE(finishedEventFiles(directory_).empty());
        EXPECT_TRUE(fs::is_symlink(tmp_)) << "the link is left as it is";
        const auto errors = errorsSince(logged);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Unable to write analytics file: unable to make directory " + tmp_.string() + ": ", 0),
                  0u)
            << errors[0];
    }
}

VEYR_CHILD_MAIN(installIdentifierChild)
{
    useSharedHome();
    std::string command;
    while (std::getline(std::cin, command)) {
        try {
            answerParent("ok " + hex(installIdentifier()));
        } catch (...) {
            answerParent("error " + CurrentExceptionMessage());
        }
    }
}

class InstallIdentifierTest : public AnalyticsEventFileTest {
protected:
    // A process of its own, since the identifier is kept for the life of a process.
    std::unique_ptr<ChildProcess> startProcess()
    {
        return std::make_unique<ChildProcess>("installIdentifierChild", sharedHomeEnvironment());
    }
    static std::string identifierOf(ChildProcess& process)
    {
        process.send("id");
        const std::string answer = process.answer();
        EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        return answer.size() > 3 ? unhex(answer.substr(3)) : "";
    }
    const fs::path path_ = directory_ / "installid";
};

TEST_F(InstallIdentifierTest, MissingOneIsMadeOnceAndReusedByTheNextProcess)
{
    auto first = startProcess();
    const std::string made = identifierOf(*first);
    EXPECT_TRUE(std::regex_match(made, kLowerCaseUuid)) << made;
    EXPECT_EQ(readBytes(path_), made) << "no line end, nothing else";

    auto next = startProcess();
    EXPECT_EQ(identifierOf(*next), made);

    writeFile(path_, "changed");
    EXPECT_EQ(identifierOf(*first), made) << "read once per process";
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(next->wait(), 0);
}

TEST_F(InstallIdentifierTest, FileIsUsedRawWithItsLineEnd)
{
    const std::string content = "7d3c1b2a-0e9f-4a8b-9c7d-6e5f4a3b2c1d\n";
    writeFile(path_, content);
    auto process = startProcess();
    EXPECT_EQ(identifierOf(*process), content);
    EXPECT_EQ(readBytes(path_), content);
}

TEST_F(InstallIdentifierTest, FailureIsRetriedByTheNextCaller)
{
    // A directory with something in it is never removed to make room.
    writeFile(path_ / "content", "kept");
    auto process = startProcess();
    process->send("id");
    const std::string failed = process->answer();
    EXPECT_EQ(failed.rfind("error ", 0), 0u) << failed;

    fs::remove_all(path_);
    const std::string made = identifierOf(*process);
    EXPECT_TRUE(std::regex_match(made, kLowerCaseUuid)) << made;
    EXPECT_EQ(readBytes(path_), made);
}

VEYR_CHILD_MAIN(unusableIdentifierChild)
{
    useSharedHome();
    LogCapture log;
    std::string answer;
    try {
        answer = "ok " + hex(installIdentifier());
    } catch (...) {
        answer = "error " + CurrentExceptionMessage();
    }
    size_t warnings = 0;
    for (const auto& line : log.messages())
        warnings += line.first == LogLevel::Warning ? 1 : 0;
    answerParent(answer + " " + std::to_string(warnings));
}

// A FIFO at "installid" used to hang the session's constructor for ever, a link used to be read
// or written through (a file made outside the analytics directory), and an identifier too long
// for the event format kept every event file from being written.
TEST_F(InstallIdentifierTest, UnusableFileIsReplacedWithOneWarning)
{
    const fs::path outside = fs::path(std::getenv("HOME")) / "outside-installid";
    const std::string found = "7d3c1b2a-0e9f-4a8b-9c7d-6e5f4a3b2c1d";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool replaced; // false: the content is used as found
    };
    const std::vector<Case> cases = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0); }, true},
        {"dangling link", [&] { fs::create_symlink(outside, path_); }, true},
        {"link to a file outside",
         [&] {
             writeFile(outside, found);
             fs::create_symlink(outside, path_);
         },
         true},
        {"empty directory", [&] { fs::create_directory(path_); }, true},
        {"longer than the format holds", [&] { writeFile(path_, std::string(kAnalyticsFormatLimit + 1, 'i')); }, true},
        {"257 bytes", [&] { writeFile(path_, std::string(257, 'i')); }, true},
        {"256 bytes", [&] { writeFile(path_, std::string(256, 'i')); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory_);
        fs::remove(outside);
        fs::create_directories(directory_);
        c.setUp();
        const std::string before = fs::is_regular_file(outside) ? readBytes(outside) : "";

        ChildProcess process("unusableIdentifierChild", sharedHomeEnvironment());
        const std::string answer = process.answer(10000);
        if (answer.empty()) {
            ::kill(process.pid(), SIGKILL);
            ADD_FAILURE() << "no identifier within 10 s";
            continue;
        }
        EXPECT_EQ(process.wait(), 0);

        std::smatch parts;
        ASSERT_TRUE(std::regex_match(answer, parts, std::regex("ok ([0-9a-f]*) ([0-9]+)"))) << answer;
        const std::string identifier = unhex(parts[1].str());
        EXPECT_EQ(parts[2].str(), c.replaced ? "1" : "0") << "Warning lines";
        if (c.replaced) {
            EXPECT_TRUE(std::regex_match(identifier, kLowerCaseUuid)) << identifier.substr(0, 80);
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
        EXPECT_EQ(readBytes(path_), identifier);
        EXPECT_EQ(filesIn(directory_), std::vector<std::string>{"installid"}) << "no temporary file left";
        if (!before.empty()) {
            EXPECT_EQ(readBytes(outside), before) << "the file outside is untouched";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "nothing is made outside";
        }
    }
    fs::remove(outside);
}

// A write cut short by the file-size limit, the way a full disk cuts it, and the same batch
// once the limit is lifted.
VEYR_CHILD_MAIN(shortWriteChild)
{
    useSharedHome();
    LogCapture log;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit lifted = limit;
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EventBatch batch{event("large", {{"k", std::string(20000, 'x')}})};
    answerParent(persistToDisk(batch) ? "written" : "refused");
    for (const auto& line : log.messages())
        if (line.first == LogLevel::Error)
            answerParent(line.second);
    answerParent(batch.size() == 1 ? "batch kept" : "batch changed");
    std::string command;
    std::getline(std::cin, command);
    ::setrlimit(RLIMIT_FSIZE, &lifted);
    answerParent(persistToDisk(batch) ? "written" : "refused");
}

// A write cut short used to leave its partial file in "tmp", one more at every retry.
TEST_F(AnalyticsEventFileTest, ShortWriteIsAFailureAndIsNeverRenamed)
{
    ChildProcess process("shortWriteChild", sharedHomeEnvironment());
    EXPECT_EQ(process.answer(), "refused");
    const std::string error = process.answer();
    EXPECT_EQ(process.answer(), "batch kept");

    std::smatch named;
    ASSERT_TRUE(std::regex_match(error, named,
                                 std::regex("Unable to write analytics file: Unable to write (.+): " +
                                            std::to_string(EFBIG) + " .+")))
        << error;
    const fs::path temporary = named[1].str();
    EXPECT_EQ(temporary.parent_path(), tmp_);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(filesIn(tmp_), std::vector<std::string>{});
    EXPECT_TRUE(finishedEventFiles(directory_).empty());

    process.send("lift the limit");
    EXPECT_EQ(process.answer(), "written");
    EXPECT_EQ(process.wait(), 0);
    const auto files = finishedEventFiles(directory_);
    ASSERT_EQ(files.size(), 1u);
    const auto decoded = decodeEventFile(readBytes(files[0]));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].paramMap().at("k"), std::string(20000, 'x'));
    EXPECT_EQ(filesIn(tmp_), std::vector<std::string>{});
}

} // namespace
