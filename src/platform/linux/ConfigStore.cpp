// The Linux configuration store behind the typed reads and writes: the environment, then the
// configuration file.
#include "common/Config.h"

#include "common/Errors.h"
#include "common/ThrowStream.h"
#include "platform/linux/ConfigFile.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
        ThrowStream("Unable to set ") << key << " (" << configTypeName<T>() << ") to " << messageText(value) << ": "
                                      << CurrentExceptionMessage();
    }
}

#define VEYR_CONFIG_INSTANTIATE(T)                                                                         \
    template T getConfigValue<T>(const char*, T (*)(), KeyReadMemo*);                                          \
    template void setConfigValue<T>(const char*, bool, const T&);
VEYR_CONFIG_INSTANTIATE(bool)
VEYR_CONFIG_INSTANTIATE(int32_t)
VEYR_CONFIG_INSTANTIATE(float)
VEYR_CONFIG_INSTANTIATE(std::string)
#undef VEYR_CONFIG_INSTANTIATE

} // namespace Details
} // namespace Veyr
