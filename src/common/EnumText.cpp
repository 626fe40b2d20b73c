// Value tables and text building behind stringForEnumImpl. Each table lists (number, name)
// pairs sorted by number, so that a look-up is a binary search and the sparse tables (error
// codes, layer types) need no gaps filled in.
#include "common/EnumText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace Veyr {
namespace {

// Turns an enumeration value into log text. Each stringForEnumImpl overload casts its value to
// int32_t and hands it to enumText with a fixed prefix and the table for that type; enumText asks
// findName for the name and falls back to the number. The capability set takes its own path, since
// one value can carry many names at once. The tables are compile-time constants whose names point
// at string literals, so the overloads share no changing state and need no order of calls.
struct ValueName {
    int32_t value;
    const char* name;
};

// Builds the entry from the enumerator itself, so the number can never drift from the
// header and the text is the enumerator's name.
#define VEYR_PUBLIC_VALUE(Enum, Name) ValueName{static_cast<int32_t>(Enum##_##Name), #Name}
// Scoped enumerators are reached as Enum::Name, while the public C ones carry the enumeration's
// name as a prefix joined by an underscore. That is why two macros build the same kind of entry.
#define VEYR_INTERNAL_VALUE(Enum, Name) ValueName{static_cast<int32_t>(Enum::Name), #Name}

// Compares each entry with its left neighbour, which is enough to prove the order of the whole
// table. It is constexpr so that the static_assert after each table can run it, and a misplaced
// entry stops the build instead of misleading the binary search. Taking the array by reference
// keeps its length N.
template <size_t N>
constexpr bool strictlyAscending(const ValueName (&table)[N])
{
    for (size_t i = 1; i < N; ++i) {
        // Equal numbers are rejected too: the search stops at the first of two equal entries, so
        // the second name could never be printed.
        if (table[i - 1].value >= table[i].value)
            return false;
    }
    return true;
}

// Returns nullptr for a number the table does not list, which enumText takes as the cue to print
// the number.
template <size_t N>
const char* findName(const ValueName (&table)[N], int32_t value)
{
    const ValueName* end = table + N;
    // Lands on the first entry whose number is not below the value, which need not be a match.
    // With the numbers 0, 1 and 7 of kEyeGazeCaliTypes, looking up 5 lands on 7 and looking up 8
    // lands on end.
    const ValueName* it = std::lower_bound(table, end, value,
        [](const ValueName& entry, int32_t v) { return entry.value < v; });
    // The end test must come first, because end points past the table and must not be read. The
    // equality test then turns away a neighbour such as 7 found for 5.
    return (it != end && it->value == value) ? it->name : nullptr;
}

// Appends the decimal form of a signed 32-bit number.
void appendDecimal(std::string& out, int32_t value)
{
    char digits[12]; // "-2147483648" is 11 characters
    // The longest text, 11 characters, fits in the 12 of the buffer, so the conversion cannot run
    // out of room and result.ec needs no check.
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    // to_chars writes no terminating zero, so the text is delimited by result.ptr.
    out.append(digits, result.ptr);
}

// "<enumName>::<value name>" or "<enumName>(<number>)".
template <size_t N>
std::string enumText(std::string_view enumName, const ValueName (&table)[N], int32_t value)
{
    std::string out;
    if (const char* name = findName(table, value)) {
        // The 2 is the length of "::", so the named form is built in a single reservation.
        out.reserve(enumName.size() + 2 + std::strlen(name));
        out.append(enumName).append("::").append(name);
    } else {
        // The 13 is two parentheses plus at most 11 characters of number. An EyeGazeCaliType of 5,
        // for example, comes out as "EyeGazeCaliType(5)".
        out.reserve(enumName.size() + 13);
        out.append(enumName).push_back('(');
        appendDecimal(out, value);
        out.push_back(')');
    }
    return out;
}

// The order follows the numbers, not the subsystems, which is why a Compositor entry stands among
// the API ones. A new code has to go in at its numeric place. Leaving one out still compiles; that
// code then prints as a number.
constexpr ValueName kErrorCodes[] = {
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, None),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Connect_RuntimeVersionTooOld),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Connect_ClientVersionTooOld),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Connect_NotConnected),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_InvalidArgument),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_NotRegistered),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_NullInPointer),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_InvalidEnumValue),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_NullOutPointersOnly),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_OverlappingOutPointers),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_NotSwapped),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_MissingArgument),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, API_Timeout),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Data_Unreadable),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Data_NoUpdate),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Data_Uncalibrated),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Data_Unreliable),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Data_LowAccuracy),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Hardware_Disconnected),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Hardware_WrongFirmwareVersion),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Code_NotImplementedYet),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Code_FunctionDeprecated),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Position_ObjectNotTracked),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_UnableToCreateDeviceAndContext),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_UnableToUseTexture),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_DeviceMismatch),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_DisconnectedFromRuntime),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_ErrorCreatingTexturesOnDevice),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Compositor_NoEyeSpecifiedForSubmit),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, UnknownError),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Object_AlreadyRegistered),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Calibration_OtherRendererPrioritized),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Profile_DoesntExist),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Profile_NotAvailable),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Profile_InvalidName),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Config_DoesntExist),
    VEYR_PUBLIC_VALUE(Veyr_ErrorCode, Config_TypeMismatch),
};
static_assert(strictlyAscending(kErrorCodes));

// Bit i of a capability set is named kCapabilityBits[i]; higher bits have no name.
constexpr const char* kCapabilityBits[] = {
    "OrientationTracking", "PositionTracking", "PositionImage", "EyeTracking", "GazeDepth",
    "UserPresence", "UserAttentionShift", "UserIOD", "UserIPD", "EyeTorsion", "EyeShape",
    "EyesImage", "EyeballRadius", "IrisRadius", "PupilRadius", "GazedObjectDetection",
    "DirectScreenAccess", "PupilShape",
};
// The array takes its length from the list, so adding or dropping a name without updating this
// count stops the build.
static_assert(std::size(kCapabilityBits) == 18);
// Ties the last name to its bit: with 18 names, PupilShape must be 1 << 17, that is 131072. The
// two checks cover the count and the last bit only; the names in between must be kept in bit order
// by hand.
static_assert(Veyr_ClientCapabilities_PupilShape == 1 << (std::size(kCapabilityBits) - 1));

constexpr ValueName kEyes[] = {
    VEYR_PUBLIC_VALUE(Veyr_Eye, Left),
    VEYR_PUBLIC_VALUE(Veyr_Eye, Right),
};
static_assert(strictlyAscending(kEyes));

constexpr ValueName kEyeStates[] = {
    VEYR_PUBLIC_VALUE(Veyr_EyeState, NotDetected),
    VEYR_PUBLIC_VALUE(Veyr_EyeState, Opened),
    VEYR_PUBLIC_VALUE(Veyr_EyeState, Closed),
};
static_assert(strictlyAscending(kEyeStates));

// Underscores inside a name are kept, so a value prints as, for instance,
// "VeyrPublic::CalibrationState::Failed_NoUser".
constexpr ValueName kCalibrationStates[] = {
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, NotStarted),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, HeadsetAdjustment),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, WaitingForUser),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, CollectingData),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, ProcessingData),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Successful_HighQuality),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Successful_MediumQuality),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Successful_LowQuality),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Failed_Unknown),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Failed_InaccurateData),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Failed_NoRenderer),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Failed_NoUser),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationState, Failed_Aborted),
};
static_assert(strictlyAscending(kCalibrationStates));

// Kept apart from kCalibrationMethods because the numbers differ: 1 is OnePoint here and Spiral
// there. A value has to reach the overload of its own type to get the right name.
constexpr ValueName kPublicCalibrationMethods[] = {
    VEYR_PUBLIC_VALUE(Veyr_CalibrationMethod, Default),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationMethod, OnePoint),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationMethod, Spiral),
    VEYR_PUBLIC_VALUE(Veyr_CalibrationMethod, OnePointWithNoGlassesSpiralWithGlasses),
};
static_assert(strictlyAscending(kPublicCalibrationMethods));

constexpr ValueName kEyeByEyeCalibrations[] = {
    VEYR_PUBLIC_VALUE(Veyr_EyeByEyeCalibration, Default),
    VEYR_PUBLIC_VALUE(Veyr_EyeByEyeCalibration, Disabled),
    VEYR_PUBLIC_VALUE(Veyr_EyeByEyeCalibration, Enabled),
};
static_assert(strictlyAscending(kEyeByEyeCalibrations));

constexpr ValueName kColliderTypes[] = {
    VEYR_PUBLIC_VALUE(Veyr_ColliderType, Cube),
    VEYR_PUBLIC_VALUE(Veyr_ColliderType, Sphere),
    VEYR_PUBLIC_VALUE(Veyr_ColliderType, Mesh),
};
static_assert(strictlyAscending(kColliderTypes));

constexpr ValueName kGazeCastPolicies[] = {
    VEYR_PUBLIC_VALUE(Veyr_GazeCastPolicy, EitherEyeValid),
    VEYR_PUBLIC_VALUE(Veyr_GazeCastPolicy, BothEyesValid),
    VEYR_PUBLIC_VALUE(Veyr_GazeCastPolicy, Always),
};
static_assert(strictlyAscending(kGazeCastPolicies));

// The public levels ascend from Debug to Error, while kLogLevels ascends from Error to Debug. A
// number cast from one enumeration to the other would therefore print, and mean, a different
// level.
constexpr ValueName kPublicLogLevels[] = {
    VEYR_PUBLIC_VALUE(Veyr_LogLevel, Debug),
    VEYR_PUBLIC_VALUE(Veyr_LogLevel, Warning),
    VEYR_PUBLIC_VALUE(Veyr_LogLevel, Error),
};
static_assert(strictlyAscending(kPublicLogLevels));

constexpr ValueName kGraphicsAPIs[] = {
    VEYR_PUBLIC_VALUE(Veyr_GraphicsAPI, DirectX),
    VEYR_PUBLIC_VALUE(Veyr_GraphicsAPI, OpenGL),
    VEYR_PUBLIC_VALUE(Veyr_GraphicsAPI, Metal),
    VEYR_PUBLIC_VALUE(Veyr_GraphicsAPI, Vulkan),
};
static_assert(strictlyAscending(kGraphicsAPIs));

constexpr ValueName kAlphaModes[] = {
    VEYR_PUBLIC_VALUE(Veyr_AlphaMode, Auto),
    VEYR_PUBLIC_VALUE(Veyr_AlphaMode, One),
    VEYR_PUBLIC_VALUE(Veyr_AlphaMode, Sample),
};
static_assert(strictlyAscending(kAlphaModes));

constexpr ValueName kCompositorLayerTypes[] = {
    VEYR_PUBLIC_VALUE(Veyr_CompositorLayerType, Base),
    VEYR_PUBLIC_VALUE(Veyr_CompositorLayerType, Overlay),
    VEYR_PUBLIC_VALUE(Veyr_CompositorLayerType, Diagnostic),
};
static_assert(strictlyAscending(kCompositorLayerTypes));

// These are the service's numbers, starting with OnePoint at 0. ZeroPoint has an entry here but
// none in kPublicCalibrationMethods.
constexpr ValueName kCalibrationMethods[] = {
    VEYR_INTERNAL_VALUE(CalibrationMethod, OnePoint),
    VEYR_INTERNAL_VALUE(CalibrationMethod, Spiral),
    VEYR_INTERNAL_VALUE(CalibrationMethod, OnePointWithNoGlassesSpiralWithGlasses),
    VEYR_INTERNAL_VALUE(CalibrationMethod, ZeroPoint),
};
static_assert(strictlyAscending(kCalibrationMethods));

// The numbers jump from 1 to 7, so a name cannot be found by using the value as an index.
constexpr ValueName kEyeGazeCaliTypes[] = {
    VEYR_INTERNAL_VALUE(EyeGazeCaliType, Dense),
    VEYR_INTERNAL_VALUE(EyeGazeCaliType, ThreePoint),
    VEYR_INTERNAL_VALUE(EyeGazeCaliType, Benchmark),
};
static_assert(strictlyAscending(kEyeGazeCaliTypes));

// Runs opposite to kPublicLogLevels: here Error has the lowest number and Debug the highest.
constexpr ValueName kLogLevels[] = {
    VEYR_INTERNAL_VALUE(LogLevel, Error),
    VEYR_INTERNAL_VALUE(LogLevel, Warning),
    VEYR_INTERNAL_VALUE(LogLevel, Debug),
};
static_assert(strictlyAscending(kLogLevels));

constexpr ValueName kPlayingStates[] = {
    VEYR_INTERNAL_VALUE(PlayingState, Off),
    VEYR_INTERNAL_VALUE(PlayingState, Play),
    VEYR_INTERNAL_VALUE(PlayingState, Pause),
};
static_assert(strictlyAscending(kPlayingStates));

// The numbers are alternatives, not flags to combine: 3 is BothTogether, not Processed added to
// BothSeparate.
constexpr ValueName kRecordingOptions[] = {
    VEYR_INTERNAL_VALUE(RecordingOptions, Raw),
    VEYR_INTERNAL_VALUE(RecordingOptions, Processed),
    VEYR_INTERNAL_VALUE(RecordingOptions, BothSeparate),
    VEYR_INTERNAL_VALUE(RecordingOptions, BothTogether),
};
static_assert(strictlyAscending(kRecordingOptions));

constexpr ValueName kRecordingStates[] = {
    VEYR_INTERNAL_VALUE(RecordingState, Off),
    VEYR_INTERNAL_VALUE(RecordingState, Recording),
};
static_assert(strictlyAscending(kRecordingStates));

constexpr ValueName kVideoTypes[] = {
    VEYR_INTERNAL_VALUE(VideoType, Eye),
    VEYR_INTERNAL_VALUE(VideoType, Pos),
};
static_assert(strictlyAscending(kVideoTypes));

#undef VEYR_PUBLIC_VALUE
#undef VEYR_INTERNAL_VALUE

} // namespace

// The overload is chosen by the argument's type, so a plain int must be cast to its enumeration
// first. The prefix is written out by hand and differs from the C type's name, Veyr_ErrorCode.
std::string stringForEnumImpl(Veyr_ErrorCode value)
{
    return enumText("VeyrPublic::ErrorCode", kErrorCodes, static_cast<int32_t>(value));
}

// Prints the signed number first and then walks the bits, so the exact value survives even where
// bits have no name. An empty set gives just "VeyrPublic::ClientCapabilities(0)".
std::string stringForEnumImpl(Veyr_ClientCapabilities value)
{
    const int32_t number = static_cast<int32_t>(value);
    // The bits are examined as unsigned so that shifting a value with the top bit set brings in
    // zeros. The number itself stays signed: -1 prints as -1, followed by the 18 names and 14
    // question marks.
    const uint32_t bits = static_cast<uint32_t>(number);
    std::string out;
    // Only a starting size; the string grows when many bits are set.
    out.reserve(64);
    out.append("VeyrPublic::ClientCapabilities(");
    appendDecimal(out, number);
    // Goes through all 32 bits, not just the named ones, so that a bit unknown to this table still
    // shows up.
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((bits >> bit) & 1u) {
            out.append(", ");
            // The bound keeps the index inside the 18 names. Bit 18 alone, 262144, prints as
            // "(262144, ?)" after the prefix.
            out.append(bit < std::size(kCapabilityBits) ? kCapabilityBits[bit] : "?");
        }
    }
    out.push_back(')');
    return out;
}

std::string stringForEnumImpl(Veyr_Eye value)
{
    return enumText("VeyrPublic::Eye", kEyes, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_EyeState value)
{
    return enumText("VeyrPublic::EyeState", kEyeStates, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_CalibrationState value)
{
    return enumText("VeyrPublic::CalibrationState", kCalibrationStates, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_CalibrationMethod value)
{
    return enumText("VeyrPublic::CalibrationMethod", kPublicCalibrationMethods, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_EyeByEyeCalibration value)
{
    return enumText("VeyrPublic::EyeByEyeCalibration", kEyeByEyeCalibrations, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_ColliderType value)
{
    return enumText("VeyrPublic::ColliderType", kColliderTypes, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_GazeCastPolicy value)
{
    return enumText("VeyrPublic::GazeCastPolicy", kGazeCastPolicies, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_LogLevel value)
{
    return enumText("VeyrPublic::LogLevel", kPublicLogLevels, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_GraphicsAPI value)
{
    return enumText("VeyrPublic::GraphicsAPI", kGraphicsAPIs, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_AlphaMode value)
{
    return enumText("VeyrPublic::AlphaMode", kAlphaModes, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Veyr_CompositorLayerType value)
{
    return enumText("VeyrPublic::CompositorLayerType", kCompositorLayerTypes, static_cast<int32_t>(value));
}

// Prints without the "VeyrPublic::" prefix, which is what tells a service number from a public one
// in a log line.
std::string stringForEnumImpl(CalibrationMethod value)
{
    return enumText("CalibrationMethod", kCalibrationMethods, static_cast<int32_t>(value));
}

// The underlying type is an unsigned byte, so the widened number lies between 0 and 255 and is
// never negative.
std::string stringForEnumImpl(EyeGazeCaliType value)
{
    return enumText("EyeGazeCaliType", kEyeGazeCaliTypes, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(LogLevel value)
{
    return enumText("LogLevel", kLogLevels, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(PlayingState value)
{
    return enumText("PlayingState", kPlayingStates, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(RecordingOptions value)
{
    return enumText("RecordingOptions", kRecordingOptions, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(RecordingState value)
{
    return enumText("RecordingState", kRecordingStates, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(VideoType value)
{
    return enumText("VideoType", kVideoTypes, static_cast<int32_t>(value));
}

} // namespace Veyr
