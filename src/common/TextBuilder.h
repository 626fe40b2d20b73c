// The append operators shared by Log and Details::ThrowStream: one growing text that values
// are written into with operator<<. Other headers add overloads of Details::append for their
// own types; argument-dependent lookup finds them.
#pragma once

#include "common/CxxStandard.h"

#include "common/EnumText.h"
#include "common/Exported.h"

#include <string>
#include <type_traits>
#include <utility>

namespace Veyr {

struct SoftwareVersion;

namespace Details {

struct VEYR_EXPORT TextBuilder {
    std::string text;

    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    // The room the first append into an empty text reserves: a typical message fits.
    static constexpr size_t kFirstReserve = 256;

    void reserveFirst()
    {
        if (text.empty())
            text.reserve(kFirstReserve);
    }
};

VEYR_EXPORT void append(TextBuilder& b, const char* s);
VEYR_EXPORT void append(TextBuilder& b, const std::string& s);
VEYR_EXPORT void append(TextBuilder& b, std::string&& s);
VEYR_EXPORT void append(TextBuilder& b, char c);
VEYR_EXPORT void append(TextBuilder& b, int v);
VEYR_EXPORT void append(TextBuilder& b, unsigned int v);
VEYR_EXPORT void append(TextBuilder& b, long v);
VEYR_EXPORT void append(TextBuilder& b, unsigned long v);
VEYR_EXPORT void append(TextBuilder& b, long long v);
VEYR_EXPORT void append(TextBuilder& b, unsigned long long v);
VEYR_EXPORT void append(TextBuilder& b, unsigned char v);
VEYR_EXPORT void append(TextBuilder& b, float v);
VEYR_EXPORT void append(TextBuilder& b, double v);
VEYR_EXPORT void append(TextBuilder& b, const void* p);
VEYR_EXPORT void append(TextBuilder& b, const SoftwareVersion& v);

inline void append(TextBuilder& b, char* s) { append(b, static_cast<const char*>(s)); }

template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
void append(TextBuilder& b, E value)
{
    append(b, stringForEnumImpl(value));
}

template <class S>
using EnableIfTextBuilder = std::enable_if_t<std::is_base_of_v<TextBuilder, std::decay_t<S>>, int>;

// Appends a value and returns the same builder, so that appends chain; a temporary stays a
// temporary, so a message can be built and sent (or thrown) in one statement. Found by
// argument-dependent lookup through the builder's base.
template <class S, class T, EnableIfTextBuilder<S> = 0>
S&& operator<<(S&& builder, T&& value)
{
    append(builder, std::forward<T>(value));
    return std::forward<S>(builder);
}

} // namespace Details
} // namespace Veyr
