// Texts, errors and times between std::string / std::chrono and the system's objects.
#include "common/macos/TextBridge.h"

#include "common/NotNull.h"
#include "common/ThrowStream.h"

#include <limits>

namespace Veyr {

namespace {

using Wide = __int128;

// Whole units of the duration, or a throw when the value does not fit its signed 64 bits.
template <class Duration>
Duration narrowed(Wide count, const char* what)
{
    using Rep = typename Duration::rep;
    if (count > static_cast<Wide>(std::numeric_limits<Rep>::max()) ||
        count < static_cast<Wide>(std::numeric_limits<Rep>::min()))
        Details::ThrowStream() << what;
    return Duration(static_cast<Rep>(count));
}

} // namespace

MacRef<MacPlatform::MacText> toNSString(const char* text)
{
    NotNull<MacRef<MacPlatform::MacText>> made(adoptMacObject(MacPlatform::Text::fromUtf8(text ? text : "")));
    return std::move(made).release();
}

MacRef<MacPlatform::MacText> toNSString(const std::string& text) { return toNSString(text.c_str()); }

std::string fromNSString(const MacPlatform::MacText* text)
{
    if (!text)
        return std::string();
    const char* utf8 = text->utf8();
    return utf8 ? std::string(utf8) : std::string();
}

std::string errorStr(const MacPlatform::MacError* error)
{
    if (!error)
        return "nil error";
    const MacPlatform::MacText* description = error->description();
    const char* utf8 = description ? description->utf8() : nullptr;
    return utf8 ? std::string(utf8) : "error with no description";
}

void checkError(const MacPlatform::MacError* error, const char* what)
{
    if (!error)
        return;
    if (!what)
        Details::ThrowStream(errorStr(error));
    Details::ThrowStream(what) << ": " << errorStr(error);
}

std::chrono::microseconds toChrono(const MacPlatform::DisplayLinkTime& time)
{
    if (time.flags & MacPlatform::displayLinkTimeIndefinite)
        Details::ThrowStream("Indefinite cvtime");
    if (time.scale == 0)
        Details::ThrowStream("Invalid cvtime: time scale 0");
    // In 128 bits the product of any 64-bit value and a million cannot overflow; only the
    // quotient is checked against the duration's range.
    return narrowed<std::chrono::microseconds>(static_cast<Wide>(time.value) * 1000000 / time.scale,
                                               "cvtime out of range");
}

std::chrono::nanoseconds toChrono(const MacPlatform::DisplayLinkTimeStamp& stamp)
{
    MacPlatform::TimebaseRatio ratio{};
    const int result = MacPlatform::Timebase::read(ratio);
    if (result != 0)
        Details::ThrowStream("mach_timebase_info failed: ") << result;
    if (ratio.denominator == 0)
        Details::ThrowStream("Invalid timebase: denominator 0");
    return narrowed<std::chrono::nanoseconds>(static_cast<Wide>(stamp.hostTicks) * ratio.numerator / ratio.denominator,
                                              "host time out of range");
}

} // namespace Veyr
