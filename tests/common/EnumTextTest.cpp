// Texts of enumeration values: the exact forms that log readers and tools match on, for
// named values, numbers without a name and capability sets.
#include "common/EnumText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Veyr::stringForEnumImpl;

// Takes the number first, so each instantiation has the same signature, std::string(int32_t), and
// can be stored in EnumTable::print. The type E alone decides which texts apply: 2 gives
// "LogLevel::Debug" for Veyr::LogLevel but "VeyrPublic::LogLevel::Error" for Veyr_LogLevel.
template <class E>
std::string text(int32_t number)
{
    // The cast lets a test pass numbers that have no enumerator. For the one-byte EyeGazeCaliType
    // a number outside 0 to 255 would wrap first (256 would arrive as 0, "Dense"), so callers keep
    // within that range.
    return stringForEnumImpl(static_cast<E>(number));
}

// One enumeration: its printed name, how to print a number as it, its named values and the
// numbers its type can hold.
struct EnumTable {
    // Goes in front of "::" or "(" in every expected text. The "VeyrPublic::" part tells apart
    // enumerations that share a short name, such as the two LogLevel tables.
    std::string printedName;
    // Holds one text<E>; std::function hides E, so tables of different enumerations fit in one
    // vector.
    std::function<std::string(int32_t)> print;
    // The order is free, since expectedText scans them all, but a number may appear only once: the
    // first match would win.
    std::vector<std::pair<int32_t, const char*>> names;
    // Inclusive bounds, the full 32-bit range unless a table gives its own. EyeGazeCaliType
    // narrows them to 0 and 255, and the neighbour test skips numbers outside them.
    int32_t lowest = INT32_MIN;
    int32_t highest = INT32_MAX;
};

// The expected side of the table-driven tests, written out by hand. An enumeration added here is
// picked up by the named-value and neighbour tests with no further change. Capability sets have no
// table because they print a list of bits rather than a single name.
const std::vector<EnumTable>& allTables()
{
    // Built once, at the first call, so references into it stay valid for the rest of the run.
    // ErrorCode must stay first: the dense check takes it with front().
    static const std::vector<EnumTable> tables = {
        {"VeyrPublic::ErrorCode", text<Veyr_ErrorCode>,
            {{0, "None"}, {4, "Connect_RuntimeVersionTooOld"}, {6, "Connect_ClientVersionTooOld"},
                {7, "Connect_NotConnected"}, {103, "API_InvalidArgument"}, {104, "API_NotRegistered"},
                {110, "API_NullInPointer"}, {111, "API_InvalidEnumValue"},
                {120, "API_NullOutPointersOnly"}, {121, "API_OverlappingOutPointers"},
                {122, "Compositor_NotSwapped"}, {123, "API_MissingArgument"}, {130, "API_Timeout"},
                {1002, "Data_Unreadable"}, {1003, "Data_NoUpdate"}, {1004, "Data_Uncalibrated"},
                {1006, "Data_Unreliable"}, {1007, "Data_LowAccuracy"},
                {2006, "Hardware_Disconnected"}, {2007, "Hardware_WrongFirmwareVersion"},
                {4000, "Code_NotImplementedYet"}, {4001, "Code_FunctionDeprecated"},
                {5008, "Position_ObjectNotTracked"},
                {8000, "Compositor_UnableToCreateDeviceAndContext"},
                {8001, "Compositor_UnableToUseTexture"}, {8002, "Compositor_DeviceMismatch"},
                {8006, "Compositor_DisconnectedFromRuntime"},
                {8008, "Compositor_ErrorCreatingTexturesOnDevice"},
                {8009, "Compositor_NoEyeSpecifiedForSubmit"}, {9000, "UnknownError"},
                {10000, "Object_AlreadyRegistered"}, {11000, "Calibration_OtherRendererPrioritized"},
                {13000, "Profile_DoesntExist"}, {13001, "Profile_NotAvailable"},
                {13002, "Profile_InvalidName"}, {14000, "Config_DoesntExist"},
                {14001, "Config_TypeMismatch"}}},
        {"VeyrPublic::AlphaMode", text<Veyr_AlphaMode>, {{0, "Auto"}, {1, "One"}, {2, "Sample"}}},
        {"VeyrPublic::CalibrationMethod", text<Veyr_CalibrationMethod>,
            {{0, "Default"}, {1, "OnePoint"}, {2, "Spiral"}, {3, "OnePointWithNoGlassesSpiralWithGlasses"}}},
        {"VeyrPublic::CalibrationState", text<Veyr_CalibrationState>,
            {{0, "NotStarted"}, {1, "HeadsetAdjustment"}, {2, "WaitingForUser"}, {3, "CollectingData"},
                {4, "ProcessingData"}, {5, "Successful_HighQuality"}, {6, "Successful_MediumQuality"},
                {7, "Successful_LowQuality"}, {8, "Failed_Unknown"}, {9, "Failed_InaccurateData"},
                {10, "Failed_NoRenderer"}, {11, "Failed_NoUser"}, {12, "Failed_Aborted"}}},
        {"VeyrPublic::ColliderType", text<Veyr_ColliderType>, {{0, "Cube"}, {1, "Sphere"}, {2, "Mesh"}}},
        {"VeyrPublic::CompositorLayerType", text<Veyr_CompositorLayerType>,
            {{0, "Base"}, {65536, "Overlay"}, {131072, "Diagnostic"}}},
        {"VeyrPublic::EyeByEyeCalibration", text<Veyr_EyeByEyeCalibration>,
            {{0, "Default"}, {1, "Disabled"}, {2, "Enabled"}}},
        {"VeyrPublic::Eye", text<Veyr_Eye>, {{0, "Left"}, {1, "Right"}}},
        {"VeyrPublic::EyeState", text<Veyr_EyeState>, {{0, "NotDetected"}, {1, "Opened"}, {2, "Closed"}}},
        {"VeyrPublic::GazeCastPolicy", text<Veyr_GazeCastPolicy>,
            {{0, "EitherEyeValid"}, {1, "BothEyesValid"}, {2, "Always"}}},
        {"VeyrPublic::GraphicsAPI", text<Veyr_GraphicsAPI>,
            {{0, "DirectX"}, {1, "OpenGL"}, {2, "Metal"}, {3, "Vulkan"}}},
        {"VeyrPublic::LogLevel", text<Veyr_LogLevel>, {{0, "Debug"}, {1, "Warning"}, {2, "Error"}}},
        {"CalibrationMethod", text<Veyr::CalibrationMethod>,
            {{0, "OnePoint"}, {1, "Spiral"}, {2, "OnePointWithNoGlassesSpiralWithGlasses"}, {3, "ZeroPoint"}}},
        {"EyeGazeCaliType", text<Veyr::EyeGazeCaliType>, {{0, "Dense"}, {1, "ThreePoint"}, {7, "Benchmark"}}, 0, 255},
        {"LogLevel", text<Veyr::LogLevel>, {{0, "Error"}, {1, "Warning"}, {2, "Debug"}}},
        {"PlayingState", text<Veyr::PlayingState>, {{0, "Off"}, {1, "Play"}, {2, "Pause"}}},
        {"RecordingOptions", text<Veyr::RecordingOptions>,
            {{0, "Raw"}, {1, "Processed"}, {2, "BothSeparate"}, {3, "BothTogether"}}},
        {"RecordingState", text<Veyr::RecordingState>, {{0, "Off"}, {1, "Recording"}}},
        {"VideoType", text<Veyr::VideoType>, {{0, "Eye"}, {1, "Pos"}}},
    };
    return tables;
}

// The text a value must have according to its table: named, or the number in parentheses.
std::string expectedText(const EnumTable& table, int32_t number)
{
    // Compares for equality one entry at a time, so unlike a search in a sorted table it cannot
    // land on a neighbour.
    for (const auto& [value, name] : table.names) {
        if (value == number)
            return table.printedName + "::" + name;
    }
    // Reached only when no entry matched: 5 as an error code gives "VeyrPublic::ErrorCode(5)", and
    // a negative number keeps its sign.
    return table.printedName + "(" + std::to_string(number) + ")";
}

// Walks from the tables to the code under test, so it finds a missing or misspelt name. A name the
// code has but the table lacks shows up only in the tests that try unnamed numbers.
TEST(EnumTextTest, EveryNamedValueOfEveryEnumeration)
{
    for (const EnumTable& table : allTables()) {
        for (const auto& [value, name] : table.names)
            EXPECT_EQ(table.print(value), table.printedName + "::" + name) << "value " << value;
    }
}

// The expected texts are literals and do not pass through expectedText, so a mistake in that
// helper cannot hide here.
TEST(EnumTextTest, ValuesWithoutANamePrintTheirNumber)
{
    // Exact texts, including the cases where two enumerations share a number with different
    // meanings, and numbers at the edges of the 32-bit range.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {text<Veyr_ErrorCode>(1003), "VeyrPublic::ErrorCode::Data_NoUpdate"},
        {text<Veyr_ErrorCode>(5), "VeyrPublic::ErrorCode(5)"},
        {text<Veyr_ErrorCode>(-1), "VeyrPublic::ErrorCode(-1)"},
        {text<Veyr_ErrorCode>(1005), "VeyrPublic::ErrorCode(1005)"},
        {text<Veyr_ErrorCode>(14002), "VeyrPublic::ErrorCode(14002)"},
        {text<Veyr_ErrorCode>(INT32_MIN), "VeyrPublic::ErrorCode(-2147483648)"},
        {text<Veyr_ErrorCode>(INT32_MAX), "VeyrPublic::ErrorCode(2147483647)"},
        {text<Veyr::LogLevel>(2), "LogLevel::Debug"},
        {text<Veyr_LogLevel>(2), "VeyrPublic::LogLevel::Error"},
        {text<Veyr::LogLevel>(3), "LogLevel(3)"},
        {text<Veyr_LogLevel>(-1), "VeyrPublic::LogLevel(-1)"},
        {text<Veyr::CalibrationMethod>(3), "CalibrationMethod::ZeroPoint"},
        {text<Veyr_CalibrationMethod>(3), "VeyrPublic::CalibrationMethod::OnePointWithNoGlassesSpiralWithGlasses"},
        {text<Veyr::CalibrationMethod>(-1), "CalibrationMethod(-1)"},
        {text<Veyr::EyeGazeCaliType>(2), "EyeGazeCaliType(2)"},
        {text<Veyr::EyeGazeCaliType>(255), "EyeGazeCaliType(255)"},
        {text<Veyr_CompositorLayerType>(1), "VeyrPublic::CompositorLayerType(1)"},
        {text<Veyr_CompositorLayerType>(0x10001), "VeyrPublic::CompositorLayerType(65537)"},
        {text<Veyr_CalibrationState>(13), "VeyrPublic::CalibrationState(13)"},
        {text<Veyr_GazeCastPolicy>(7), "VeyrPublic::GazeCastPolicy(7)"},
        {text<Veyr_EyeState>(3), "VeyrPublic::EyeState(3)"},
        {text<Veyr_Eye>(INT32_MAX), "VeyrPublic::Eye(2147483647)"},
        {text<Veyr_GraphicsAPI>(4), "VeyrPublic::GraphicsAPI(4)"},
        {text<Veyr_AlphaMode>(-5), "VeyrPublic::AlphaMode(-5)"},
        {text<Veyr_ColliderType>(3), "VeyrPublic::ColliderType(3)"},
        {text<Veyr_EyeByEyeCalibration>(3), "VeyrPublic::EyeByEyeCalibration(3)"},
        {text<Veyr::PlayingState>(3), "PlayingState(3)"},
        {text<Veyr::RecordingOptions>(4), "RecordingOptions(4)"},
        {text<Veyr::RecordingState>(2), "RecordingState(2)"},
        {text<Veyr::VideoType>(-2), "VideoType(-2)"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

TEST(EnumTextTest, NoNumberBorrowsANeighboursName)
{
    // Look-ups search sorted tables, so an off-by-one would hand a number the name of the
    // value next to it. Check the numbers around every named value of every enumeration.
    for (const EnumTable& table : allTables()) {
        // A neighbour may have a name itself: around error code 6 the numbers 3 to 9 are tried,
        // and expectedText asks for the names of 4, 6 and 7 and plain numbers for the rest.
        for (const auto& entry : table.names) {
            // Counts in 64 bits so that three either side of a value near the 32-bit limits could
            // not overflow.
            for (int64_t number = int64_t{entry.first} - 3; number <= int64_t{entry.first} + 3; ++number) {
                // Without this, -3 around "Dense" would wrap to 253 in the one-byte type and print
                // that, while expectedText asks for -3.
                if (number < table.lowest || number > table.highest)
                    continue;
                // Loses nothing, as the check above has kept the number within 32 bits.
                const auto n = static_cast<int32_t>(number);
                EXPECT_EQ(table.print(n), expectedText(table, n)) << table.printedName;
            }
        }
    }
    // The error codes and the one-byte calibration type densely, through every gap.
    const EnumTable& errorCodes = allTables().front();
    // Starts below the lowest code, 0, and ends past the highest, 14001. ASSERT stops at the first
    // mismatch, so one shifted table does not print thousands of failures.
    for (int32_t number = -2; number <= 14010; ++number)
        ASSERT_EQ(errorCodes.print(number), expectedText(errorCodes, number));
    for (const EnumTable& table : allTables()) {
        // Selects the table by its printed name, so this text must match the entry in allTables().
        if (table.printedName != "EyeGazeCaliType")
            continue;
        // Covers every value a byte can hold; only 0, 1 and 7 have names.
        for (int32_t number = 0; number <= 255; ++number)
            ASSERT_EQ(table.print(number), expectedText(table, number));
    }
}

// The index is the bit number: entry 3, "EyeTracking", belongs to value 8. The 18 entries cover
// bits 0 to 17, so their order matters, and a new one also moves the limit of 18 in the loop
// below.
const char* const kCapabilityNames[] = {"OrientationTracking", "PositionTracking", "PositionImage",
    "EyeTracking", "GazeDepth", "UserPresence", "UserAttentionShift", "UserIOD", "UserIPD",
    "EyeTorsion", "EyeShape", "EyesImage", "EyeballRadius", "IrisRadius", "PupilRadius",
    "GazedObjectDetection", "DirectScreenAccess", "PupilShape"};

// A set prints its signed number, then one item per set bit from the lowest up, with "?" for each
// bit without a name. So 9, which is 1 + 8, lists bits 0 and 3, and 0 prints the number alone,
// without a comma.
TEST(EnumTextTest, CapabilitySetsListEverySetBit)
{
    // 393218 is bits 1, 17 and 18, hence two names and one "?". -1 sets all 32 bits, hence 18
    // names and 14 question marks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {text<Veyr_ClientCapabilities>(0), "VeyrPublic::ClientCapabilities(0)"},
        {text<Veyr_ClientCapabilities>(9), "VeyrPublic::ClientCapabilities(9, OrientationTracking, EyeTracking)"},
        {text<Veyr_ClientCapabilities>(1 << 18), "VeyrPublic::ClientCapabilities(262144, ?)"},
        {text<Veyr_ClientCapabilities>(0x20000 | 0x40000 | 0x2),
            "VeyrPublic::ClientCapabilities(393218, PositionTracking, PupilShape, ?)"},
        {text<Veyr_ClientCapabilities>(INT32_MIN), "VeyrPublic::ClientCapabilities(-2147483648, ?)"},
        {text<Veyr_ClientCapabilities>(-1),
            "VeyrPublic::ClientCapabilities(-1, OrientationTracking, PositionTracking, PositionImage, "
            "EyeTracking, GazeDepth, UserPresence, UserAttentionShift, UserIOD, UserIPD, EyeTorsion, "
            "EyeShape, EyesImage, EyeballRadius, IrisRadius, PupilRadius, GazedObjectDetection, "
            "DirectScreenAccess, PupilShape, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);

    // Each bit alone: its own value and its name, or "?" from bit 18 up.
    for (int bit = 0; bit < 32; ++bit) {
        // Shifts an unsigned 1 because bit 31 does not fit a signed int; the cast then turns it
        // into -2147483648, the number the text shows.
        const int32_t number = static_cast<int32_t>(uint32_t{1} << bit);
        // The comparison also keeps the index inside the array, which ends at bit 17.
        const std::string name = bit < 18 ? kCapabilityNames[bit] : "?";
        // Bit 3 must give "VeyrPublic::ClientCapabilities(8, EyeTracking)" and bit 31
        // "VeyrPublic::ClientCapabilities(-2147483648, ?)".
        EXPECT_EQ(text<Veyr_ClientCapabilities>(number),
            "VeyrPublic::ClientCapabilities(" + std::to_string(number) + ", " + name + ")")
            << "bit " << bit;
    }
}

} // namespace
