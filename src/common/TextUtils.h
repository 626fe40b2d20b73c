// Text conversions: UTF-8 and UTF-32, and the hexadecimal-digits-as-decimal reading of versions.
#pragma once

#include <cstdint>
#include <string>

namespace Veyr {

// Code points up to 0x10FFFF; invalid UTF-8, encoded surrogates among it, throws std::range_error.
std::u32string ToUtf32(const std::string& utf8);
// Invalid code points (above 0x10FFFF, or surrogates U+D800..U+DFFF) throw std::range_error.
std::string ToUtf8(const std::u32string& utf32);

// The value's four hexadecimal digits read as a decimal number: 0x1234 gives 1234, 0x12ab gives
// 12; digits that start with a letter (0xabcd) throw std::invalid_argument.
unsigned long Hex2Dec(uint16_t value);

} // namespace Veyr
