// The macOS configuration store behind the typed reads and writes: the environment, then the
// user-defaults suite "VEYR", one text value per key. No configuration file exists on macOS.
#include "common/Config.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "platform/macos/AutoreleasePool.h"
#include "platform/macos/DefaultsSuite.h"
#include "platform/macos/TextBridge.h"

#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <string>

namespace Veyr {

namespace {

// Made on first use by any thread (a function-local static is initialised once) and kept for
// the life of the process: reads may come from threads still running at exit.
DefaultsSuite& userDefaults()
{
    static DefaultsSuite* const suite = DefaultsSuite::open("VEYR").release();
    return *suite;
}

// The text a value is stored as: boost's lexical form for numbers, so 0.8f is stored as
// "0.800000012", which reads back as exactly the same float.
template <class T>
std::string storedText(const T& value)
{
    try {
        return boost::lexical_cast<std::string>(value);
    } catch (...) {
        Details::ThrowStream("Unable to cast ") << value << " to string: " << CurrentExceptionMessage();
    }
}
std::string storedText(bool value) { return value ? "true" : "false"; }
std::string storedText(const std::string& value) { return value; }

// The value as the log line and the failure text show it: floats with six decimals.
std::string shownText(bool value) { return value ? "true" : "false"; }
std::string shownText(int32_t value) { return std::to_string(value); }
std::string shownText(float value) { return std::to_string(value); }
std::string shownText(const std::string& value) { return value; }

} // namespace

namespace Details {

template <class T>
T getConfigValue(const char* key, T (*defaultValue)(), KeyReadMemo* memo)
{
    // The typed accessors keep the variable's name, so that the common read builds no text.
    std::string built;
    const std::string& envName = memo ? memo->envName : (built = std::string("VEYR_") + key);
    if (const char* env = std::getenv(envName.c_str())) {
        try {
            return convertToType<T>(env);
        } catch (...) {
            handleConfigException(key, "envvar");
        }
    }
    try {
        AutoreleasePool pool;
        const MacRef<MacPlatform::MacText> name = toNSString(key);
        const MacRef<MacPlatform::MacText> text = adoptMacObject(userDefaults().stringForKey(*name));
        if (text)
            return convertToType<T>(fromNSString(text.get()));
    } catch (...) {
        handleConfigException(key, "nsuserdefaults");
    }
    return defaultValue();
}

template <class T>
void setConfigValue(const char* key, bool isDefault, const T& value)
{
    try {
        AutoreleasePool pool;
        DefaultsSuite& suite = userDefaults();
        // The flag only marks the log line: a default is stored like any other value, so that
        // resetting a key stores the default's text.
        // Key and text cross into the system from UTF-8; bytes that are not UTF-8 fail here,
        // before the suite is asked.
        const MacRef<MacPlatform::MacText> name = toNSString(key);
        const MacRef<MacPlatform::MacText> text = toNSString(storedText(value));
        suite.setString(*name, *text);
        Log(LogLevel::Debug) << "UserDefaults: Set " << key << " to " << shownText(value)
                             << (isDefault ? " (default)" : "");
    } catch (...) {
        ThrowStream("Unable to set ") << key << " (" << configTypeName<T>() << ") to " << shownText(value) << ": "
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
