// The exported configuration calls: typed reads and writes of the public keys by name, and
// the reset to a key's compiled default.
#include "client/capi/ApiFrame.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <VeyrClient.h>

#include <cstring>
#include <string>

using namespace Veyr;

namespace {

// Exact, case-sensitive, first match in the list's order; null for an unknown name.
const ConfigKeyEntry* findConfigEntry(const std::string& key)
{
    for (const auto& entry : publicConfigKeys)
        if (key == entry.name)
            return &entry;
    return nullptr;
}

// The key's entry when it has the type; else the code that refuses the call.
Veyr_ErrorCode lookUp(const char* key, ConfigValueType type, const ConfigKeyEntry*& found)
{
    found = findConfigEntry(key);
    if (!found)
        return Veyr_ErrorCode_Config_DoesntExist;
    if (found->type != type)
        return Veyr_ErrorCode_Config_TypeMismatch;
    return Veyr_ErrorCode_None;
}

template <class T>
Veyr_ErrorCode readValue(const char* name, const char* key, T* out, ConfigValueType type,
                         T (*ConfigKeyEntry::*defaultOf)())
{
    return Api::runFrame(name, [&] {
        if (!key || !out)
            return Veyr_ErrorCode_API_NullInPointer;
        const ConfigKeyEntry* entry = nullptr;
        if (Veyr_ErrorCode code = lookUp(key, type, entry))
            return code;
        *out = Details::getConfigValue<T>(entry->name, entry->*defaultOf);
        return Veyr_ErrorCode_None;
    });
}

template <class T>
Veyr_ErrorCode writeValue(const char* name, const char* key, const T& value, ConfigValueType type,
                          T (*ConfigKeyEntry::*defaultOf)())
{
    return Api::runFrame(name, [&] {
        if (!key)
            return Veyr_ErrorCode_API_NullInPointer;
        const ConfigKeyEntry* entry = nullptr;
        if (Veyr_ErrorCode code = lookUp(key, type, entry))
            return code;
        // Exact comparison, floats included: a value one bit off the default is not the default.
        Details::setConfigValue<T>(entry->name, value == (entry->*defaultOf)(), value);
        return Veyr_ErrorCode_None;
    });
}

// C callers may hand any byte in a bool; only its lowest bit counts. The byte is read as a
// volatile one: an optimizer takes a bool's byte for 0 or 1 and would drop the mask, passing a
// byte of 2 on as true.
bool lowestBit(const bool& value)
{
    const unsigned char raw = *reinterpret_cast<const volatile unsigned char*>(&value);
    return (raw & 1u) != 0;
}

} // namespace

extern "C" {

Veyr_ErrorCode veyr_Config_getValue_bool(const char* key, bool* outValue)
{
    return readValue<bool>("veyr_Config_getValue_bool", key, outValue, ConfigValueType::Bool,
                           &ConfigKeyEntry::boolDefault);
}

Veyr_ErrorCode veyr_Config_getValue_int(const char* key, int* outValue)
{
    static_assert(sizeof(int) == sizeof(int32_t), "int keys are 32 bits");
    return readValue<int32_t>("veyr_Config_getValue_int", key, outValue, ConfigValueType::Int,
                              &ConfigKeyEntry::intDefault);
}

Veyr_ErrorCode veyr_Config_getValue_float(const char* key, float* outValue)
{
    return readValue<float>("veyr_Config_getValue_float", key, outValue, ConfigValueType::Float,
                            &ConfigKeyEntry::floatDefault);
}

Veyr_ErrorCode veyr_Config_getValue_string(const char* key, Veyr_StringCallback callback, void* userData)
{
    return Api::runFrame("veyr_Config_getValue_string", [&] {
        if (!callback || !key)
            return Veyr_ErrorCode_API_NullInPointer;
        const ConfigKeyEntry* entry = nullptr;
        if (Veyr_ErrorCode code = lookUp(key, ConfigValueType::String, entry))
            return code;
        const std::string value = Details::getConfigValue<std::string>(entry->name, entry->stringDefault);
        callback(value.c_str(), userData);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Config_setValue_bool(const char* key, bool value)
{
    return writeValue<bool>("veyr_Config_setValue_bool", key, lowestBit(value), ConfigValueType::Bool,
                            &ConfigKeyEntry::boolDefault);
}

Veyr_ErrorCode veyr_Config_setValue_int(const char* key, int value)
{
    return writeValue<int32_t>("veyr_Config_setValue_int", key, value, ConfigValueType::Int,
                               &ConfigKeyEntry::intDefault);
}

Veyr_ErrorCode veyr_Config_setValue_float(const char* key, float value)
{
    return writeValue<float>("veyr_Config_setValue_float", key, value, ConfigValueType::Float,
                             &ConfigKeyEntry::floatDefault);
}

Veyr_ErrorCode veyr_Config_setValue_string(const char* key, const char* value)
{
    return Api::runFrame("veyr_Config_setValue_string", [&] {
        // The value is taken over before the key is looked at, so a null value fails whatever
        // the key is.
        if (!value)
            Details::ThrowStream("Unable to make a string from a null pointer");
        const std::string text(value);
        if (!key)
            return Veyr_ErrorCode_API_NullInPointer;
        const ConfigKeyEntry* entry = nullptr;
        if (Veyr_ErrorCode code = lookUp(key, ConfigValueType::String, entry))
            return code;
        // The file holds one key per line: a line break in a value would end the line early
        // and let the rest of the text pose as keys of its own.
        if (text.find_first_of("\r\n") != std::string::npos) {
            Log(LogLevel::Error) << "veyr_Config_setValue_string: the value of " << entry->name
                                 << " contains a line feed or carriage return; nothing written";
            return Veyr_ErrorCode_API_InvalidArgument;
        }
        Details::setConfigValue<std::string>(entry->name, text == entry->stringDefault(), text);
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Config_clearValue(const char* key)
{
    return Api::runFrame("veyr_Config_clearValue", [&] {
        if (!key)
            return Veyr_ErrorCode_API_NullInPointer;
        const ConfigKeyEntry* entry = findConfigEntry(key);
        if (!entry)
            return Veyr_ErrorCode_Config_DoesntExist;
        switch (entry->type) {
        case ConfigValueType::Bool:
            Details::setConfigValue<bool>(entry->name, true, entry->boolDefault());
            break;
        case ConfigValueType::Int:
            Details::setConfigValue<int32_t>(entry->name, true, entry->intDefault());
            break;
        case ConfigValueType::Float:
            Details::setConfigValue<float>(entry->name, true, entry->floatDefault());
            break;
        case ConfigValueType::String:
            Details::setConfigValue<std::string>(entry->name, true, entry->stringDefault());
            break;
        }
        return Veyr_ErrorCode_None;
    });
}

} // extern "C"
