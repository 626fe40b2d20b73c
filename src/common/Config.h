// Typed configuration access: every read resolves a key from the environment variable
// "VEYR_<KEY>", then the configuration store, then the key's compiled default; writes go to
// the store only. No value is cached here: a key only remembers that the store lacked it, until
// the store changes (KeyReadMemo).
#pragma once

#include "common/CxxStandard.h"

#include "common/ConfigKeys.h"
#include "common/Exported.h"
#include "common/MadeOnce.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Veyr {

// Conversion from the text of a variable or the store. Throws std::runtime_error on bad text:
// bool accepts t/true/f/false in any case; int and float the whole text as one number.
template <class T>
T convertToType(const std::string& text);

// Called inside a catch block: logs the exception in flight at Error level against the key and
// its source ("envvar" or "nsuserdefaults").
VEYR_EXPORT void handleConfigException(const char* key, const char* source);

namespace Details {

// The type as failure texts name it: "bool", "int", "float" or "string".
template <class T>
const char* configTypeName();
template <>
VEYR_EXPORT const char* configTypeName<bool>();
template <>
VEYR_EXPORT const char* configTypeName<int32_t>();
template <>
VEYR_EXPORT const char* configTypeName<float>();
template <>
VEYR_EXPORT const char* configTypeName<std::string>();

// What the typed reads of one key keep between reads, so that the common read (a key set
// nowhere) costs little more than the environment lookup it cannot skip.
struct VEYR_EXPORT KeyReadMemo {
    explicit KeyReadMemo(const char* key) : envName(std::string("VEYR_") + key) {}
    const std::string envName;         // the key's environment variable
    std::atomic<uint64_t> absentAt{0}; // the store version in which the store lacked the key
};

// Never fails for a bad stored value (it is logged and the next source used); throws only for
// lack of memory or when defaultValue itself throws. Any thread. memo, when given, belongs to
// this key alone. Exported with setConfigValue: the typed getters and setters (Config below) of
// the runtime's other programs call them.
template <class T>
VEYR_EXPORT T getConfigValue(const char* key, T (*defaultValue)(), KeyReadMemo* memo = nullptr);

// Stores the value's text. Throws "Unable to set <key> (<type>) to <value>: <reason>" when the
// store cannot complete the write (a failed reload or file write, a refused text).
template <class T>
VEYR_EXPORT void setConfigValue(const char* key, bool isDefault, const T& value);

// Converts the text, then stores it as setConfigValue does; any failure, a text that does not
// convert included, throws "Unable to set <key> (<type>) to <text>: <reason>".
template <class T>
VEYR_EXPORT void setConfigValueString(const char* key, const T& defaultValue, const std::string& text);

#define VEYR_CONFIG_EXTERN(T)                                                                              \
    extern template T getConfigValue<T>(const char*, T (*)(), KeyReadMemo*);                                   \
    extern template void setConfigValue<T>(const char*, bool, const T&);                                   \
    extern template void setConfigValueString<T>(const char*, const T&, const std::string&);
VEYR_CONFIG_EXTERN(bool)
VEYR_CONFIG_EXTERN(int32_t)
VEYR_CONFIG_EXTERN(float)
VEYR_CONFIG_EXTERN(std::string)
#undef VEYR_CONFIG_EXTERN

} // namespace Details

template <>
VEYR_EXPORT bool convertToType<bool>(const std::string& text);
template <>
VEYR_EXPORT int32_t convertToType<int32_t>(const std::string& text);
template <>
VEYR_EXPORT float convertToType<float>(const std::string& text);
template <>
VEYR_EXPORT std::string convertToType<std::string>(const std::string& text);

// The typed getter and setter of one key, e.g. Config<ConfigKeys::logSendPort>::value().
template <const char* Key>
struct Config {
    using Type = typename Details::ConfigDefault<Key>::Type;

    static Type value()
    {
        // Never destroyed: threads may read configuration while the process exits. Made without
        // a guard, so that a child forked while another thread makes it never waits for it.
        static MadeOnce<Details::KeyReadMemo> memo;
        Details::KeyReadMemo& made = memo.get([] { return Details::KeyReadMemo(Key); });
        return Details::getConfigValue<Type>(Key, &Details::ConfigDefault<Key>::defaultValue, &made);
    }

    // isDefault tells the store that a key it does not hold need not be written.
    static void set(const Type& v)
    {
        Details::setConfigValue<Type>(Key, v == Details::ConfigDefault<Key>::defaultValue(), v);
    }
};

// One setting handed to a component that re-reads or persists it itself: two plain function
// pointers, owning nothing, copied freely.
template <class T>
struct ConfigOption {
    T (*get)();
    void (*set)(const T&);

    // For a component given a fixed value instead of a key: reads the empty value, ignores writes.
    static ConfigOption makeNullConfigOption()
    {
        return ConfigOption{[]() { return T{}; }, [](const T&) {}};
    }
};

template <const char* Key>
ConfigOption<typename Config<Key>::Type> makeConfigOption()
{
    return {&Config<Key>::value, &Config<Key>::set};
}

} // namespace Veyr
