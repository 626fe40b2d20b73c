// Texts, errors and times between the library's types and the system's objects, as one table.
#include "common/macos/TextBridge.h"
#include "platform/macos/standin/DesktopControls.h"
#include "platform/macos/standin/TextControls.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// The not-null failure names a compiler-specific type; its start is what matters.
std::string notNullOr(const std::string& thrown)
{
    // Position 0 makes this a prefix test. Any other text passes through unchanged, so a row fails
    // showing what really came back, such as "<no exception>" when bad bytes were accepted.
    return thrown.rfind("null ptr of type ", 0) == 0 ? "<not-null failure>" : thrown;
}

// The object made by toNSString lives until the end of the full expression, so the pointer from
// get() stays valid while fromNSString reads it.
std::string roundTrip(const char* text) { return fromNSString(toNSString(text).get()); }

std::string converted(const char* bytes)
{
    // The converted text is dropped at once; only whether the bytes were refused matters here.
    return notNullOr(thrownText([&] { toNSString(bytes); }));
}

// Gives the time of value/scale seconds as microseconds, or the message of the exception: 3 at
// scale 2 is 1.5 s, so "1500000us".
std::string micros(int64_t value, int32_t scale, int32_t flags = 0)
{
    std::string out;
    // The assignment happens only after toChrono has returned, so a throw leaves out empty. A
    // success is never empty because of its unit, which lets the next line tell the two apart.
    std::string thrown = thrownText([&] { out = std::to_string(toChrono(MacPlatform::DisplayLinkTime{value, scale, flags}).count()) + "us"; });
    return out.empty() ? thrown : out;
}

// Ticks become nanoseconds as ticks × numerator / denominator: 3000 at 125/3 gives "125000ns". A
// result other than 0 stands for a timebase query that fails with that code.
std::string nanos(uint64_t ticks, uint32_t numerator, uint32_t denominator, int result = 0)
{
    // The timebase is state outside this function, so it must be in place before the conversion
    // reads it.
    MacStandIn::setTimebase(numerator, denominator, result);
    std::string out;
    std::string thrown = thrownText([&] { out = std::to_string(toChrono(MacPlatform::DisplayLinkTimeStamp{ticks}).count()) + "ns"; });
    // Reached after a failed conversion too, since thrownText has already turned the exception
    // into text.
    MacStandIn::resetDesktop();
    return out.empty() ? thrown : out;
}

std::string checked(const MacPlatform::MacError* error, const char* what)
{
    // A nil error must throw nothing, which comes back as "<no exception>"; a null what leaves out
    // the "Saving: " prefix.
    return thrownText([&] { checkError(error, what); });
}

} // namespace

TEST(TextBridge, TextsErrorsAndTimes)
{
    // Serves both sides of the range limit: at scale 1 the microseconds would be a million times
    // this value and cannot fit, while at scale 1000000 they equal it exactly.
    constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
    // These four holders own the objects. The rows capture them by reference and only borrow the
    // pointers, so they must stay set until the loop has run.
    auto diskFull = MacStandIn::makeError("The disk is full.");
    auto noDescription = MacStandIn::makeErrorWithoutDescription();
    auto noUtf8Description = MacStandIn::makeErrorWithoutUtf8Description();
    auto noUtf8 = MacStandIn::makeTextWithoutUtf8();

    // Each outcome is a function, so nothing is converted while the table is being built, and a
    // row that changes the timebase does so only during its own turn.
    struct Row {
        const char* name;
        std::function<std::string()> outcome;
        std::string expected;
    } rows[] = {
        {"UTF-8 round trip", [] { return roundTrip("Grüße, 世界 ✓ 🙂"); }, "Grüße, 世界 ✓ 🙂"},
        {"std::string form", [] { return fromNSString(toNSString(std::string("plain")).get()); }, "plain"},
        {"null text is the empty text", [] { return roundTrip(nullptr); }, ""},
        {"empty text", [] { return roundTrip(""); }, ""},
        {"invalid byte", [] { return converted("ab\xC3\x28"); }, "<not-null failure>"},
        {"overlong form", [] { return converted("\xC0\xAF"); }, "<not-null failure>"},
        {"surrogate", [] { return converted("\xED\xA0\x80"); }, "<not-null failure>"},
        {"past U+10FFFF", [] { return converted("\xF4\x90\x80\x80"); }, "<not-null failure>"},
        {"cut sequence", [] { return converted("end\xE2\x82"); }, "<not-null failure>"},
        {"nil text", [] { return fromNSString(nullptr); }, ""},
        {"text without UTF-8 form", [&] { return fromNSString(noUtf8.get()); }, ""},

        {"nil error", [] { return errorStr(nullptr); }, "nil error"},
        {"described error", [&] { return errorStr(diskFull.get()); }, "The disk is full."},
        {"error with no description", [&] { return errorStr(noDescription.get()); }, "error with no description"},
        {"description without UTF-8", [&] { return errorStr(noUtf8Description.get()); }, "error with no description"},
        {"check of nil", [] { return checked(nullptr, "Saving"); }, "<no exception>"},
        {"check with what", [&] { return checked(diskFull.get(), "Saving"); }, "Saving: The disk is full."},
        {"check without what", [&] { return checked(diskFull.get(), nullptr); }, "The disk is full."},
        {"check, no description", [&] { return checked(noDescription.get(), "Saving"); },
         "Saving: error with no description"},

        {"3/2 s", [] { return micros(3, 2); }, "1500000us"},
        {"negative", [] { return micros(-3, 2); }, "-1500000us"},
        {"truncated toward zero", [] { return micros(1, 3); }, "333333us"},
        {"indefinite", [] { return micros(3, 2, MacPlatform::displayLinkTimeIndefinite); }, "Indefinite cvtime"},
        {"indefinite among other flags", [] { return micros(3, 2, 0x6 | MacPlatform::displayLinkTimeIndefinite); },
         "Indefinite cvtime"},
        {"other flags only", [] { return micros(3, 2, 0x6); }, "1500000us"},
        {"time scale 0", [] { return micros(3, 0); }, "Invalid cvtime: time scale 0"},
        // value × 1,000,000 is far past 64 bits; the quotient is not.
        {"large value", [] { return micros(9200000000000000000, 1000000000); }, "9200000000000000us"},
        {"largest value in seconds", [] { return micros(int64Max, 1); }, "cvtime out of range"},
        {"largest value in microseconds", [] { return micros(int64Max, 1000000); }, std::to_string(int64Max) + "us"},

        {"host time 1/1", [] { return nanos(123456789, 1, 1); }, "123456789ns"},
        {"host time 125/3", [] { return nanos(3000, 125, 3); }, "125000ns"},
        // ticks × 125 is past 64 bits; the quotient is not.
        {"large host time", [] { return nanos(100000000000000000, 125, 3); }, "4166666666666666666ns"},
        {"host time past the range", [] { return nanos(UINT64_MAX, 1, 1); }, "host time out of range"},
        {"timebase unreadable", [] { return nanos(1, 1, 1, 5); }, "mach_timebase_info failed: 5"},
        {"timebase without denominator", [] { return nanos(1, 1, 0); }, "Invalid timebase: denominator 0"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports each row that differs, by name.
    for (const Row& row : rows)
        EXPECT_EQ(row.outcome(), row.expected) << row.name;

    // The holders would otherwise last to the end of the test and still be counted below.
    diskFull.reset();
    noDescription.reset();
    noUtf8Description.reset();
    noUtf8.reset();
    // Compared with zero rather than with a count taken at the start, so a text still held from
    // earlier in the process fails this as well.
    EXPECT_EQ(MacPlatform::MacText::liveCount(), 0) << "every text made was released";
    EXPECT_EQ(MacPlatform::MacError::liveCount(), 0);
}
