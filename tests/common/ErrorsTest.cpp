// Exception texts, the error-code checks and the process's last resort.
#include "common/Errors.h"

#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace Veyr;

namespace {

// Reads the text inside the handler because CurrentExceptionMessage describes the exception being
// handled, and by the time the caller has the result there is none. A callable that returns
// normally gives "nothing thrown", so a missing throw shows up as a mismatch in the caller's
// comparison.
template <class F>
std::string messageOf(F throwIt)
{
    try {
        throwIt();
    } catch (...) {
        return CurrentExceptionMessage();
    }
    return "nothing thrown";
}

} // namespace

TEST(CurrentExceptionMessage, OutsideHandler)
{
    EXPECT_EQ(CurrentExceptionMessage(), "no current exception");
}

TEST(CurrentExceptionMessage, EveryThrownKind)
{
    // Static, so that the captureless lambda below can take its address and the thrown pointer
    // stays valid in the handler. The buffer of the "char*" row is static for the same reason: a
    // local array would be gone once its lambda unwinds.
    static int anInt = 0;
    struct Case {
        const char* name;
        // Each lambda has a type of its own; std::function lets them share one array.
        std::function<void()> thrower;
        std::string expected;
    } cases[] = {
        {"ThrowStream", [] { Details::ThrowStream("abc") << 5; }, "abc5"},
        {"public exception", [] { throw VeyrPublic::Exception(Veyr_ErrorCode_API_Timeout); },
         "VeyrPublic::ErrorCode::API_Timeout"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
        {"error code", [] { throw static_cast<Veyr_ErrorCode>(99999); }, "VeyrPublic::ErrorCode(99999)"},
        {"int", [] { throw -3; }, "int exception: -3"},
        {"const char*", [] { throw "text"; }, "char* exception: text"},
        {"char*", [] { static char buf[] = "mutable"; throw static_cast<char*>(buf); }, "char* exception: mutable"},
        {"std::string", [] { throw std::string("str"); }, "string exception: str"},
        {"double", [] { throw 1.5; }, "uknown exception"},
        {"pointer to int", [] { throw &anInt; }, "unknown pointer exception"},
        {"bad optional", [] { throw BadOptionalAccess(); }, "Attempt to access value of a disengaged optional object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf(c.thrower), c.expected) << c.name;
}

TEST(CurrentExceptionMessage, HandledExceptionStaysCurrent)
{
    try {
        throw std::runtime_error("outer");
    } catch (...) {
        EXPECT_EQ(CurrentExceptionMessage(), "outer");
        // The second read shows that taking the text neither consumes nor replaces the handled
        // exception.
        EXPECT_EQ(CurrentExceptionMessage(), "outer");
        EXPECT_TRUE(std::current_exception() != nullptr);
    }
}

TEST(PublicException, WhatIsFixedAndCodeKept)
{
    VeyrPublic::Exception e(Veyr_ErrorCode_API_Timeout);
    // what() does not tell the code. CurrentExceptionMessage does, giving
    // "VeyrPublic::ErrorCode::API_Timeout" for the same exception in the table above.
    EXPECT_STREQ(e.what(), "Veyr API Exception");
    EXPECT_EQ(e.code(), Veyr_ErrorCode_API_Timeout);
}

TEST(ThrowStream, ThrowsRuntimeErrorAtEndOfStatement)
{
    bool reached = false;
    try {
        // The throw has to come after the last <<, since the text holds all three pieces, yet
        // before the next statement, since reached must stay false. That flag also fails the test
        // if nothing is thrown.
        Details::ThrowStream("value ") << 5 << " and " << std::string("more");
        reached = true;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "value 5 and more");
    }
    EXPECT_FALSE(reached);
}

TEST(CheckBounds, ExclusiveAndInclusive)
{
    EXPECT_NO_THROW(Details::checkBounds(2, 3));
    // The third argument makes the limit inclusive: 3 of 3 passes here and is refused without it,
    // while 4 of 3 is refused either way.
    EXPECT_NO_THROW(Details::checkBounds(3, 3, true));
    EXPECT_EQ(messageOf([] { Details::checkBounds(3, 3); }), "Out of bounds index: 3 of 3");
    // With a size of 0 even index 0 is out of bounds.
    EXPECT_EQ(messageOf([] { Details::checkBounds(0, 0); }), "Out of bounds index: 0 of 0");
    EXPECT_EQ(messageOf([] { Details::checkBounds(4, 3, true); }), "Out of bounds index: 4 of 3");
    // A check written as index + 1 > size would wrap to 0 here and let the index through. The text
    // must also print it unsigned, not as -1.
    EXPECT_EQ(messageOf([] { Details::checkBounds(UINT64_MAX, 1); }),
              "Out of bounds index: 18446744073709551615 of 1");
}

TEST(CheckError, ThrowsNamedTextUnlessZero)
{
    EXPECT_NO_THROW(CheckError(Veyr_ErrorCode_None, nullptr));
    EXPECT_NO_THROW(CheckError(Veyr_ErrorCode_None, "anything"));
    // A null name is replaced by "CheckError"; a given one, as in the next case, becomes the
    // prefix.
    EXPECT_EQ(messageOf([] { CheckError(Veyr_ErrorCode_Data_Unreadable, nullptr); }),
              "CheckError: VeyrPublic::ErrorCode::Data_Unreadable");
    EXPECT_EQ(messageOf([] { CheckError(Veyr_ErrorCode_API_Timeout, "wait"); }),
              "wait: VeyrPublic::ErrorCode::API_Timeout");
}

TEST(WarnErrorImpl, IgnoreListAndDefaultName)
{
    // Has to exist before the calls below, whose lines it collects.
    VeyrTest::LogCapture capture;
    const Veyr_ErrorCode ignored[] = {Veyr_ErrorCode_Data_NoUpdate};
    WarnErrorImpl(Veyr_ErrorCode_Data_NoUpdate, "poll", ignored, 1);
    WarnErrorImpl(Veyr_ErrorCode_None, "poll", nullptr, 0);
    // A non-empty list whose length is 0 ignores nothing.
    WarnErrorImpl(Veyr_ErrorCode_Data_NoUpdate, "zero", ignored, 0);
    WarnErrorImpl(Veyr_ErrorCode_Data_NoUpdate, "poll", nullptr, 0);
    WarnErrorImpl(Veyr_ErrorCode_Data_Unreadable, nullptr, nullptr, 0);
    auto lines = capture.messages();
    // Of the five calls the first two are silent, one for its listed code and one for
    // Veyr_ErrorCode_None. An ASSERT, since the indexing below would read past the end of a
    // shorter list.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "zero: VeyrPublic::ErrorCode::Data_NoUpdate");
    EXPECT_EQ(lines[1], std::make_pair(LogLevel::Warning, std::string("poll: VeyrPublic::ErrorCode::Data_NoUpdate")));
    EXPECT_EQ(lines[2].second, "WarnError: VeyrPublic::ErrorCode::Data_Unreadable");
}

TEST(LogFatalExceptionDeathTest, LogsAndExitsWith123)
{
    // Set in each death test's own fresh process, before it logs; this process's environment
    // stays as it was given.
    EXPECT_EXIT(
        {
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            try {
                throw std::runtime_error("worker broke");
            } catch (...) {
                // Called inside the handler, so that the text of the current exception can follow
                // the place's name. The exit code must be 123: a process ended by a signal would
                // not match.
                LogFatalException("HeartbeatThread");
            }
        },
        ::testing::ExitedWithCode(123), "Fatal error in HeartbeatThread: worker broke");
    EXPECT_EXIT(
        {
            VeyrTest::setEnv("VEYR_LOG_WRITE_TO_STDOUT", "true");
            try {
                throw std::runtime_error("no place");
            } catch (...) {
                // An empty name drops the " in ..." part, leaving "Fatal error: " before the
                // exception's text.
                LogFatalException("");
            }
        },
        ::testing::ExitedWithCode(123), "Fatal error: no place");
}
