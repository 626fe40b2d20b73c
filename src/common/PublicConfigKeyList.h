// Building a public key list: one entry per key, made from the key's name and default, and the
// checks each platform's list passes at compile time.
#pragma once

#include "common/ConfigKeys.h"

#include <type_traits>

namespace Veyr {
namespace Details {

template <const char* Key>
constexpr ConfigKeyEntry publicKeyEntry()
{
    using Default = ConfigDefault<Key>;
    using T = typename Default::Type;
    ConfigKeyEntry e{Key, ConfigValueType::Bool, nullptr, nullptr, nullptr, nullptr};
    if constexpr (std::is_same_v<T, bool>) {
        e.boolDefault = &Default::defaultValue;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        e.type = ConfigValueType::Int;
        e.intDefault = &Default::defaultValue;
    } else if constexpr (std::is_same_v<T, float>) {
        e.type = ConfigValueType::Float;
        e.floatDefault = &Default::defaultValue;
    } else {
        static_assert(std::is_same_v<T, std::string>, "a key is bool, int, float or string");
        e.type = ConfigValueType::String;
        e.stringDefault = &Default::defaultValue;
    }
    return e;
}

// A short list leaves zero-filled entries at the end, which no count includes.
template <size_t N>
constexpr size_t countOf(const ConfigKeyEntry (&list)[N], ConfigValueType type)
{
    size_t n = 0;
    for (const auto& e : list)
        n += e.type == type ? 1 : 0;
    return n;
}

constexpr bool sameKeyName(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

template <size_t N>
constexpr bool namesUnique(const ConfigKeyEntry (&list)[N])
{
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (sameKeyName(list[i].name, list[j].name))
                return false;
    return true;
}

template <size_t N>
constexpr bool excludes(const ConfigKeyEntry (&list)[N], const char* name)
{
    for (const auto& e : list)
        if (sameKeyName(e.name, name))
            return false;
    return true;
}

} // namespace Details
} // namespace Veyr

#define VEYR_PUBLIC_KEY(id) ::Veyr::Details::publicKeyEntry<ConfigKeys::id>()
