// Typed reads and writes of configuration keys, and the text conversions both directions use.
#include "common/Config.h"

#include "common/ConfigFile.h"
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

// getenv("VEYR_" + key) without building the name: reads sit on hot paths. It walks the
// environment as getenv does, with the same (lack of) safety against a concurrent setenv.
const char* environmentValue(const char* key)
{
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* s = *entry;
        if (s[0] != 'V' || std::strncmp(s, "VEYR_", 5) != 0)
            continue;
        s += 5;
        const char* k = key;
        while (*k && *s == *k) {
            ++s;
            ++k;
        }
        if (*k == '\0' && *s == '=')
            return s + 1;
    }
    return nullptr;
}

[[noreturn]] void throwBadCast(const std::string& text)
{
    Details::ThrowStream("Unable to cast value ")
        << text << ": bad lexical cast: source type value could not be interpreted as target";
}

bool equalsIgnoringCase(const char* text, size_t size, const char* lowerWord)
{
    size_t n = std::strlen(lowerWord);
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
    if (p == end || (*p != '+' && *p != '-'))
        return false;
    return *p++ == '-';
}

template <class T>
const char* typeName();
template <>
const char* typeName<bool>() { return "bool"; }
template <>
const char* typeName<int32_t>() { return "int"; }
template <>
const char* typeName<float>() { return "float"; }
template <>
const char* typeName<std::string>() { return "string"; }

// The text stored in the file: floats with 9 significant digits so that they read back exactly.
std::string storedText(bool v) { return v ? "true" : "false"; }
std::string storedText(int32_t v) { return std::to_string(v); }
std::string storedText(float v)
{
    if (std::isnan(v))
        return std::signbit(v) ? "-nan" : "nan";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 9);
    return std::string(buffer, result.ptr);
}
std::string storedText(const std::string& v) { return v; }

// The value as the "Unable to set" message shows it: floats with six decimals.
std::string messageText(float v)
{
    if (std::isnan(v) || std::isinf(v))
        return storedText(v);
    char buffer[128];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}
template <class T>
std::string messageText(const T& v)
{
    return storedText(v);
}

} // namespace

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
    int64_t magnitude = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9')
            throwBadCast(text);
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > int64_t(INT32_MAX) + 1)
            throwBadCast(text);
    }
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
        auto result = std::from_chars(p, end, value, std::chars_format::general);
        if (result.ec != std::errc() || result.ptr != end)
            throwBadCast(text);
    }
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

template <class T>
T getConfigValue(const char* key, T (*defaultValue)(), KeyReadMemo* memo)
{
    if (const char* env = memo ? std::getenv(memo->envName.c_str()) : environmentValue(key)) {
        try {
            return convertToType<T>(env);
        } catch (...) {
            handleConfigException(key, "envvar");
        }
    }
    try {
        std::string text;
        if (ConfigFile::instance().get(key, text, true, memo ? &memo->absentAt : nullptr))
            return convertToType<T>(text);
    } catch (...) {
        // The file is reported under the label the other platforms' store uses.
        handleConfigException(key, "nsuserdefaults");
    }
    return defaultValue();
}

template <class T>
void setConfigValue(const char* key, bool isDefault, const T& value)
{
    try {
        ConfigFile::instance().set(key, storedText(value), isDefault);
    } catch (...) {
        ThrowStream("Unable to set ") << key << " (" << typeName<T>() << ") to " << messageText(value) << ": "
                                      << CurrentExceptionMessage();
    }
}

template <class T>
void setConfigValueString(const char* key, const T& defaultValue, const std::string& text)
{
    try {
        T value = convertToType<T>(text);
        setConfigValue<T>(key, value == defaultValue, value);
    } catch (...) {
        ThrowStream("Unable to set ") << key << " (" << typeName<T>() << ") to " << text << ": "
                                      << CurrentExceptionMessage();
    }
}

#define VEYR_CONFIG_INSTANTIATE(T)                                                                         \
    template T getConfigValue<T>(const char*, T (*)(), KeyReadMemo*);                                          \
    template void setConfigValue<T>(const char*, bool, const T&);                                          \
    template void setConfigValueString<T>(const char*, const T&, const std::string&);
VEYR_CONFIG_INSTANTIATE(bool)
VEYR_CONFIG_INSTANTIATE(int32_t)
VEYR_CONFIG_INSTANTIATE(float)
VEYR_CONFIG_INSTANTIATE(std::string)
#undef VEYR_CONFIG_INSTANTIATE

} // namespace Details
} // namespace Veyr
