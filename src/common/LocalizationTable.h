// The user-interface texts compiled into the library: one row per key with its English,
// Japanese and Korean text.
#pragma once

#include <cstddef>

namespace Veyr {
namespace Details {

// key, English, Japanese, Korean. English is always present; a null translation means that
// the text is not translated into that language. "%1".."%9" are filled by LocalizedString::arg.
struct LocalizationRow {
    const char* key;
    const char* english;
    const char* japanese;
    const char* korean;
};

extern const LocalizationRow strings[];
extern const size_t numStrings;

} // namespace Details
} // namespace Veyr
