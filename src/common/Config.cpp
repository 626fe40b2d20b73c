// The text conversions of configuration values and the parts of typed access that every
// platform's store shares.
#include "common/Config.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <unistd.h>

namespace Veyr {

namespace {

// Being noreturn lets the conversions below call it in the middle of their checks and go on as if
// the text had passed.
[[noreturn]] void throwBadCast(const std::string& text)
{
    Details::ThrowStream("Unable to cast value ")
        << text << ": bad lexical cast: source type value could not be interpreted as target";
}

// The text is a pointer and a length, not a terminated string. Only its side is folded, and only
// for A to Z, so lowerWord must already be lower case; "NaN" with size 3 matches "nan".
bool equalsIgnoringCase(const char* text, size_t size, const char* lowerWord)
{
    size_t n = std::strlen(lowerWord);
    // Keeps text[i] within size, and makes the match a whole one: "infinity" does not pass as
    // "inf".
    if (size != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i])
            return false;
    }
    return true;
}

// The decimal grammar the store accepts: digits with an optional point and fraction (at least
// one digit), then an optional exponent with at least one digit.
bool isDecimalNumber(const char* p, const char* end)
{
    // One flag serves both sides of the point, so "5." and ".5" pass while "." and "" do not. No
    // sign is accepted here, as takeSign has already taken it; "+-5" fails on the second sign.
    bool digits = false;
    while (p != end && *p >= '0' && *p <= '9') {
        ++p;
        digits = true;
    }
    if (p != end && *p == '.') {
        ++p;
        while (p != end && *p >= '0' && *p <= '9') {
            ++p;
            digits = true;
        }
    }
    if (!digits)
        return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        // "1e" and "1e+" end here. In "1ex" the digit loop takes nothing and the final comparison
        // with end refuses it.
        if (p == end)
            return false;
        while (p != end && *p >= '0' && *p <= '9')
            ++p;
    }
    return p == end;
}

// Steps over a leading "+" or "-"; true for "-".
bool takeSign(const char*& p, const char* end)
{
    // Takes one sign at most and moves the caller's pointer past it; "--5" leaves "-5", which the
    // digit checks then refuse.
    if (p == end || (*p != '+' && *p != '-'))
        return false;
    return *p++ == '-';
}

} // namespace

// Lowers a copy by the global C++ locale and compares whole words, so "TRUE" passes while "1",
// "yes", " true" and the empty text throw. The failure text shows the lowered copy.
template <>
bool convertToType<bool>(const std::string& text)
{
    std::string lower = text;
    std::locale global;
    std::use_facet<std::ctype<char>>(global).tolower(&lower[0], &lower[0] + lower.size());
    if (lower == "t" || lower == "true")
        return true;
    if (lower == "f" || lower == "false")
        return false;
    Details::ThrowStream("invalid bool value ") << lower;
}

template <>
int32_t convertToType<int32_t>(const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = takeSign(p, end);
    if (p == end)
        throwBadCast(text);
    // Held in 64 bits and checked after each digit: it is at most 2147483648 before a step, so the
    // next one reaches at most 21474836489 and cannot overflow, however long the text.
    int64_t magnitude = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9')
            throwBadCast(text);
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > int64_t(INT32_MAX) + 1)
            throwBadCast(text);
    }
    // The loop lets 2147483648 through because "-2147483648" is a valid int; without the minus
    // sign the same digits are refused here.
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        throwBadCast(text);
    return static_cast<int32_t>(value);
}

template <>
float convertToType<float>(const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = takeSign(p, end);
    size_t rest = static_cast<size_t>(end - p);
    float value = 0;
    if (equalsIgnoringCase(p, rest, "nan")) {
        value = std::nanf("");
    } else if (equalsIgnoringCase(p, rest, "inf") || equalsIgnoringCase(p, rest, "infinity")) {
        value = HUGE_VALF;
    } else {
        // from_chars reads the POSIX form whatever locale the application set.
        if (!isDecimalNumber(p, end))
            throwBadCast(text);
        // An out-of-range number such as "1e50" sets result.ec and is refused, not turned into
        // infinity.
        auto result = std::from_chars(p, end, value, std::chars_format::general);
        if (result.ec != std::errc() || result.ptr != end)
            throwBadCast(text);
    }
    // The sign is applied last, so it covers "-inf" as well as plain numbers; "-0" gives a
    // negative zero, which still compares equal to 0.
    return negative ? -value : value;
}

template <>
std::string convertToType<std::string>(const std::string& text)
{
    return text;
}

void handleConfigException(const char* key, const char* source)
{
    Log(LogLevel::Error) << "Error processing config value: " << key << " from " << source << ": "
                         << CurrentExceptionMessage();
}

namespace Details {

template <>
const char* configTypeName<bool>() { return "bool"; }
template <>
const char* configTypeName<int32_t>() { return "int"; }
template <>
const char* configTypeName<float>() { return "float"; }
template <>
const char* configTypeName<std::string>() { return "string"; }

template <class T>
void setConfigValueString(const char* key, const T& defaultValue, const std::string& text)
{
    try {
        // Converted inside the try, so that a bad text is reported with the key and type too. The
        // store receives the typed value and not the caller's text: "T" is stored as the bool
        // true.
        T value = convertToType<T>(text);
        setConfigValue<T>(key, value == defaultValue, value);
    } catch (...) {
        // Replaces the exception in flight, whatever its type, with one that carries its message;
        // the message must be fetched here, while that exception is still being handled.
        ThrowStream("Unable to set ") << key << " (" << configTypeName<T>() << ") to " << text << ": "
                                      << CurrentExceptionMessage();
    }
}

// The template's body is visible only in this file, and the header declares these instantiations
// extern, so every other caller links to the ones made here. A further value type needs a line
// here, a convertToType and a configTypeName.
#define VEYR_CONFIG_INSTANTIATE(T)                                                                         \
    template void setConfigValueString<T>(const char*, const T&, const std::string&);
VEYR_CONFIG_INSTANTIATE(bool)
VEYR_CONFIG_INSTANTIATE(int32_t)
VEYR_CONFIG_INSTANTIATE(float)
VEYR_CONFIG_INSTANTIATE(std::string)
#undef VEYR_CONFIG_INSTANTIATE

} // namespace Details
} // namespace Veyr
