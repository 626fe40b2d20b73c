// The macOS configuration store: the user-defaults suite "VEYR", one text value per key. No
// configuration file exists on macOS.
#include "common/ConfigStore.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/macos/AutoreleasePool.h"
#include "common/macos/DefaultsSuite.h"
#include "common/macos/TextBridge.h"

#include <boost/lexical_cast.hpp>

#include <string>

namespace Veyr::Details {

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
        ThrowStream("Unable to cast ") << value << " to string: " << CurrentExceptionMessage();
    }
}
std::string storedText(bool value) { return value ? "true" : "false"; }
std::string storedText(const std::string& value) { return value; }

// The value as the log line shows it: floats with six decimals.
std::string shownText(bool value) { return value ? "true" : "false"; }
std::string shownText(int32_t value) { return std::to_string(value); }
std::string shownText(float value) { return std::to_string(value); }
std::string shownText(const std::string& value) { return value; }

} // namespace

bool configStoreRead(const char* key, std::string& text, KeyReadMemo*)
{
    AutoreleasePool pool;
    const MacRef<MacPlatform::MacText> name = toNSString(key);
    const MacRef<MacPlatform::MacText> stored = adoptMacObject(userDefaults().stringForKey(*name));
    if (!stored)
        return false;
    text = fromNSString(stored.get());
    return true;
}

template <class T>
void configStoreWrite(const char* key, const T& value, bool isDefault)
{
    AutoreleasePool pool;
    DefaultsSuite& suite = userDefaults();
    // The flag only marks the log line: a default is stored like any other value, so that
    // resetting a key stores the default's text.
    // Key and text cross into the system from UTF-8; bytes that are not UTF-8 fail here,
    // before the suite is asked.
    const MacRef<MacPlatform::MacText> name = toNSString(key);
    const MacRef<MacPlatform::MacText> text = toNSString(storedText(value));
    suite.setString(*name, *text);
    Log(LogLevel::Debug) << "UserDefaults: Set " << key << " to " << shownText(value) << (isDefault ? " (default)" : "");
}

template void configStoreWrite<bool>(const char*, const bool&, bool);
template void configStoreWrite<int32_t>(const char*, const int32_t&, bool);
template void configStoreWrite<float>(const char*, const float&, bool);
template void configStoreWrite<std::string>(const char*, const std::string&, bool);

} // namespace Veyr::Details
