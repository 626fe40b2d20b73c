// The key table: every key code the window server reports for a key with a character.
#include "platform/macos/MacKeyMap.h"

#include "platform/macos/standin/WindowSystemControls.h"

#include <gtest/gtest.h>

#include <map>

using namespace Veyr;

TEST(MacKeyMapTest, EveryKeyCodeGivesTheCharacterOfItsKeyOnAUsKeyboard)
{
    const std::map<uint16_t, uint8_t> table = {
        {0, 'A'},   {1, 'S'},   {2, 'D'},  {3, 'F'},   {4, 'H'},  {5, 'G'},   {6, 'Z'},   {7, 'X'},   {8, 'C'},
        {9, 'V'},   {11, 'B'},  {12, 'Q'}, {13, 'W'},  {14, 'E'}, {15, 'R'},  {16, 'Y'},  {17, 'T'},  {18, '1'},
        {19, '2'},  {20, '3'},  {21, '4'}, {22, '6'},  {23, '5'}, {24, '='},  {25, '9'},  {26, '7'},  {27, '-'},
        {28, '8'},  {29, '0'},  {30, '['}, {31, 'O'},  {32, 'U'}, {33, ']'},  {34, 'I'},  {35, 'P'},  {36, 0x0A},
        {37, 'L'},  {38, 'J'},  {39, 0x27}, {40, 'K'}, {41, ';'}, {42, '\\'}, {43, ','},  {44, '/'},  {45, 'N'},
        {46, 'M'},  {47, '.'},  {48, 0x09}, {49, 0x20}, {50, '`'},
    };
    ASSERT_EQ(table.size(), 50u);
    // 10 is not a key of an ANSI keyboard, 53 is Escape; beyond 50 nothing has a character.
    for (uint16_t code = 0; code < 300; ++code) {
        SCOPED_TRACE(code);
        const MacRef<MacPlatform::MacEvent> event = MacStandIn::makeKeyEvent(code);
        const Optional<uint8_t> key = mapKey(event.get());
        const auto expected = table.find(code);
        if (expected == table.end()) {
            EXPECT_FALSE(key.hasValue());
        } else {
            ASSERT_TRUE(key.hasValue());
            EXPECT_EQ(*key, expected->second);
        }
    }
    EXPECT_FALSE(mapKey(nullptr).hasValue());
}
