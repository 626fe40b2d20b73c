// Random identifiers and their text form.
#include "common/Log.h"
#include "common/UUID.h"

#include <gtest/gtest.h>

#include <set>

using namespace Veyr;

TEST(UUID, TextForm)
{
    UUID ordered{};
    for (uint8_t i = 0; i < 16; ++i)
        ordered.bytes[i] = i;
    EXPECT_EQ(toString(ordered, false), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(toString(ordered, true), "00010203-0405-0607-0809-0A0B0C0D0E0F");
    UUID high{};
    for (auto& b : high.bytes)
        b = 0xf0;
    high.bytes[15] = 0xab;
    EXPECT_EQ(toString(high, false), "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0ab");
    Log text(LogLevel::Debug);
    text << ordered;
    EXPECT_EQ(text.text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
    text.text.clear(); // not sent
}

TEST(UUID, FreshIdentifiersDifferInEveryBit)
{
    // Any one fixed bit, or a 32-bit seed stretched to 128 bits, would show up here as a repeat
    // or as a bit that never changes.
    std::set<std::string> seen;
    uint8_t ones[16] = {};
    uint8_t zeros[16] = {};
    for (int i = 0; i < 2000; ++i) {
        UUID u = generateUUID();
        std::string text = toString(u, false);
        EXPECT_EQ(text.size(), 36u);
        EXPECT_TRUE(seen.insert(text).second) << text;
        for (int b = 0; b < 16; ++b) {
            ones[b] |= u.bytes[b];
            zeros[b] |= static_cast<uint8_t>(~u.bytes[b]);
        }
    }
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(ones[b], 0xff) << b;
        EXPECT_EQ(zeros[b], 0xff) << b;
    }
}
