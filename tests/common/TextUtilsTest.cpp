// UTF-8/UTF-32 conversion and the hexadecimal-as-decimal reading.
#include "common/TextUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Veyr;

// Checks the conversions between UTF-8 and UTF-32 in both directions, and the reading of
// hexadecimal digits as a decimal number. Valid text must survive both ways unchanged, whereas
// ill-formed input must throw and not be repaired or shortened. The tables name their cases, and
// the name is printed on failure.
TEST(TextUtils, Utf8RoundTrip)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::u32string utf32;
    } cases[] = {
        {"empty", "", U""},
        {"ascii", "abc", U"abc"},
        {"two bytes", "\xc3\xa9", U"\u00e9"},
        {"three bytes", "\xe2\x82\xac", U"\u20ac"},
        {"four bytes", "\xf0\x9f\x98\x80", U"\U0001F600"},
        {"largest", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
        {"byte-order mark kept", "\xef\xbb\xbfx", U"\uFEFFx"},
        {"embedded NUL", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf32(c.utf8), c.utf32) << c.name;
        EXPECT_EQ(ToUtf8(c.utf32), c.utf8) << c.name;
    }
}

TEST(TextUtils, InvalidTextThrowsRangeError)
{
    // A text ending inside a character ("\xc3", "ab\xe2\x82") used to lose that character silently.
    for (std::string bad : {std::string("\xff"), std::string("\xc3"), std::string("\x80"),
                            std::string("\xf4\x90\x80\x80") /* above 0x10FFFF */, std::string("ab\xe2\x82")})
        EXPECT_THROW(ToUtf32(bad), std::range_error) << bad;
    // 0x110000 is one past the largest code point, U+10FFFF.
    EXPECT_THROW(ToUtf8(std::u32string(1, char32_t(0x110000))), std::range_error);
}

// UTF-8 forms of the surrogates U+D800..U+DFFF used to come back as those code points, and the
// code points used to be encoded as those forms.
TEST(TextUtils, EncodedSurrogatesAreIllFormed)
{
    // Surrogates are built from numbers because a literal may not name them. The pair D83D, DE00
    // is UTF-16 for U+1F600, which is valid only as one four-byte character. The "b" stands in its
    // own literal, or it would be read as part of the \x80 escape.
    const struct {
        const char* name;
        std::string utf8;
        std::u32string utf32;
        bool accepted;
    } cases[] = {
        {"last before the surrogates", "\xed\x9f\xbf", U"\uD7FF", true},
        {"first high surrogate", "\xed\xa0\x80", std::u32string(1, char32_t(0xD800)), false},
        {"last high surrogate", "\xed\xaf\xbf", std::u32string(1, char32_t(0xDBFF)), false},
        {"first low surrogate", "\xed\xb0\x80", std::u32string(1, char32_t(0xDC00)), false},
        {"last low surrogate", "\xed\xbf\xbf", std::u32string(1, char32_t(0xDFFF)), false},
        {"pair encoded one by one", "\xed\xa0\xbd\xed\xb8\x80", {char32_t(0xD83D), char32_t(0xDE00)}, false},
        {"surrogate between letters", "a\xed\xa0\x80" "b", {U'a', char32_t(0xD800), U'b'}, false},
        {"first after the surrogates", "\xee\x80\x80", U"\uE000", true},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(ToUtf32(c.utf8), c.utf32) << c.name;
            EXPECT_EQ(ToUtf8(c.utf32), c.utf8) << c.name;
        } else {
            EXPECT_THROW(ToUtf32(c.utf8), std::range_error) << c.name;
            EXPECT_THROW(ToUtf8(c.utf32), std::range_error) << c.name;
        }
    }
}

TEST(TextUtils, Hex2Dec)
{
    // Reading stops at the first hexadecimal letter, so 0x12ab gives 12. 0x0a00 gives 0 because
    // its leading zero is kept; without it the text would begin with a letter.
    struct Case {
        uint16_t value;
        unsigned long result;
    } cases[] = {{0x1234, 1234}, {0x0102, 102}, {0x0000, 0}, {0x9999, 9999}, {0x12ab, 12}, {0x0a00, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Hex2Dec(c.value), c.result) << std::hex << c.value;
    // No decimal digit comes before the first letter, so there is no number to return.
    EXPECT_THROW(Hex2Dec(0xabcd), std::invalid_argument);
}
