// The configuration store behind the typed reads and writes: the environment, then the system's
// store.
#include "common/ConfigStore.h"

#include "common/Errors.h"
#include "common/ThrowStream.h"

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

// The value as the "Unable to set" message shows it: floats with six decimals.
std::string messageText(bool v) { return v ? "true" : "false"; }
std::string messageText(int32_t v) { return std::to_string(v); }
std::string messageText(float v)
{
    if (std::isnan(v))
        return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buffer[128];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}
const std::string& messageText(const std::string& v) { return v; }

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
        if (configStoreRead(key, text, memo))
            return convertToType<T>(text);
    } catch (...) {
        // Every system's store is reported under the one label.
        handleConfigException(key, "nsuserdefaults");
    }
    return defaultValue();
}

template <class T>
void setConfigValue(const char* key, bool isDefault, const T& value)
{
    try {
        configStoreWrite(key, value, isDefault);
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
