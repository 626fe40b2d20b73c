// Text conversions through the standard library's UTF-8 facet, so malformed text is rejected the
// standard way.
#include "common/TextUtils.h"

#include <codecvt>
#include <cstdio>
#include <locale>
#include <stdexcept>

namespace Veyr {

namespace {
// std::wstring_convert is deprecated but remains the standard conversion with the exact
// error behaviour callers rely on (std::range_error on bad input).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Utf32Converter = std::wstring_convert<std::codecvt_utf8<char32_t, 0x10FFFF>, char32_t>;
#pragma GCC diagnostic pop
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::u32string ToUtf32(const std::string& utf8)
{
    Utf32Converter converter;
    std::u32string result = converter.from_bytes(utf8);
    // The library returns what it converted when the text ends inside a character; that last
    // character would be lost without a word.
    if (converter.converted() != utf8.size())
        throw std::range_error("wstring_convert::from_bytes");
    // The facet decodes the three-byte forms of U+D800..U+DFFF, which are not characters but
    // halves of UTF-16 pairs: ill-formed UTF-8 like any other.
    for (const char32_t code : result)
        if (code >= 0xD800 && code <= 0xDFFF)
            throw std::range_error("wstring_convert::from_bytes");
    return result;
}

std::string ToUtf8(const std::u32string& utf32)
{
    // The facet encodes U+D800..U+DFFF as it would a character; their bytes are the ill-formed
    // UTF-8 that ToUtf32 refuses.
    for (const char32_t code : utf32)
        if (code >= 0xD800 && code <= 0xDFFF)
            throw std::range_error("wstring_convert::to_bytes");
    Utf32Converter converter;
    return converter.to_bytes(utf32);
}
#pragma GCC diagnostic pop

unsigned long Hex2Dec(uint16_t value)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04hx", value);
    return std::stoul(digits);
}

} // namespace Veyr
