// The keycode table both X windows read, checked code by code against the US layout, with the
// one key in which the Xlib and the XCB window differ.
#include "platform/linux/XKeyMap.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// Written out key by key, independently of the library's row layout.
const std::map<unsigned, uint8_t> usLayout = {
    {10, '1'}, {11, '2'}, {12, '3'}, {13, '4'}, {14, '5'}, {15, '6'}, {16, '7'}, {17, '8'}, {18, '9'},
    {19, '0'}, {20, '-'}, {21, '='}, {23, 0x09}, {24, 'Q'}, {25, 'W'}, {26, 'E'}, {27, 'R'}, {28, 'T'},
    {29, 'Y'}, {30, 'U'}, {31, 'I'}, {32, 'O'}, {33, 'P'}, {34, '['}, {35, ']'}, {36, 0x0A}, {38, 'A'},
    {39, 'S'}, {40, 'D'}, {41, 'F'}, {42, 'G'}, {43, 'H'}, {44, 'J'}, {45, 'K'}, {46, 'L'}, {47, ';'},
    {49, '`'}, {51, '\\'}, {52, 'Z'}, {53, 'X'}, {54, 'C'}, {55, 'V'}, {56, 'B'}, {57, 'N'}, {58, 'M'},
    {59, ','}, {60, '.'}, {61, '/'}, {65, ' '},
};

const std::set<unsigned> silentKeys = {9,  22, 37, 50, 62, 64, 67, 68, 69,  70,  71,
                                       72, 73, 74, 75, 76, 95, 96, 105, 108, 135};

std::string text(const Optional<uint8_t>& v) { return v ? std::to_string(*v) : "none"; }

} // namespace

// Every keycode an X server can send (and a few beyond), in both tables: the value, and the
// one warning for codes outside the table.
TEST(XKeyMap, EveryKeycodeInBothTables)
{
    for (XKeyTable table : {XKeyTable::Xlib, XKeyTable::Xcb}) {
        for (unsigned code = 0; code <= 300; ++code) {
            SCOPED_TRACE("keycode " + std::to_string(code) + (table == XKeyTable::Xcb ? " xcb" : " xlib"));
            LogCapture log;
            const Optional<uint8_t> value = mapKey(code, table);

            std::string expected = "none";
            if (usLayout.count(code) != 0)
                expected = std::to_string(usLayout.at(code));
            else if (code == 9 && table == XKeyTable::Xcb)
                expected = "9"; // Escape counts as tab in the XCB window
            EXPECT_EQ(text(value), expected);

            const bool known = usLayout.count(code) != 0 || silentKeys.count(code) != 0;
            if (known)
                EXPECT_TRUE(log.messages().empty());
            else
                EXPECT_EQ(log.messages(), (std::vector<std::pair<LogLevel, std::string>>{
                                              {LogLevel::Warning, "unknown key " + std::to_string(code)}}));
        }
    }
}

// Codes far outside a byte are written whole, not truncated.
TEST(XKeyMap, LargeKeycodeWarnsInUnsignedDecimal)
{
    LogCapture log;
    EXPECT_FALSE(mapKey(4294967295u, XKeyTable::Xlib));
    EXPECT_TRUE(log.contains(LogLevel::Warning, "unknown key 4294967295"));
}
