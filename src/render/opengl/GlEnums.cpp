// Text forms of the GL wrapper's enumerations.
#include "render/opengl/GlEnums.h"

namespace Veyr {

namespace {

// The enum name, "::" and the value name for a known value; the enum name and the number in
// unsigned decimal in parentheses for any other.
template <size_t N>
std::string textOf(const char* enumName, const char* const (&names)[N], uint64_t value)
{
    // N is deduced from the table passed in, so the bound follows the table's length: for
    // GlTexType, 2 gives "GlTexType::Rectangle" and 3 falls through to the number.
    if (value < N)
        return std::string(enumName) + "::" + names[value];
    return std::string(enumName) + "(" + std::to_string(value) + ")";
}

// Each table is indexed by the enumerator's numeric value, so its order must match the declaration
// in the header. A name missing at the end prints as a number, but a swapped pair compiles and
// prints the wrong name.
constexpr const char* kEnableKeyNames[] = {"Blend"};
constexpr const char* kTexTypeNames[] = {"Tex2D", "CubeMap", "Rectangle"};
constexpr const char* kBufferTypeNames[] = {"ArrayBuffer", "ElementArrayBuffer"};
constexpr const char* kShaderTypeNames[] = {"Vertex", "Fragment"};
constexpr const char* kBufferBitNames[] = {"Color", "Depth"};
constexpr const char* kTexParamTypeNames[] = {"MagFilter", "MinFilter", "WrapR", "WrapS", "WrapT"};
constexpr const char* kTexParamValueNames[] = {"Nearest", "Linear", "ClampToEdge"};
constexpr const char* kGetStringKeyNames[] = {"Extensions", "Version"};
constexpr const char* kWaitResultNames[] = {"AlreadySignaled", "TimeoutExpired", "ConditionSatisfied", "WaitFailed"};

} // namespace

// Overload resolution on the enum type picks the table. The cast is needed because a scoped enum
// does not convert to an integer by itself.
std::string stringForEnumImpl(GlEnableKey value)
{
    return textOf("GlEnableKey", kEnableKeyNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlTexType value)
{
    return textOf("GlTexType", kTexTypeNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlBufferType value)
{
    // Value 2 prints as "GlBufferType(2)", so the text still tells it from ElementArrayBuffer even
    // where both are handled alike.
    return textOf("GlBufferType", kBufferTypeNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlShaderType value)
{
    return textOf("GlShaderType", kShaderTypeNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlBufferBit value)
{
    return textOf("GlBufferBit", kBufferBitNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlTexParamType value)
{
    // Value 3 reads the fourth entry and gives "GlTexParamType::WrapS".
    return textOf("GlTexParamType", kTexParamTypeNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlTexParamValue value)
{
    return textOf("GlTexParamValue", kTexParamValueNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlGetStringKey value)
{
    return textOf("GlGetStringKey", kGetStringKeyNames, static_cast<uint64_t>(value));
}

std::string stringForEnumImpl(GlWaitResult value)
{
    // Values 0 to 3 have names; 4 gives "GlWaitResult(4)".
    return textOf("GlWaitResult", kWaitResultNames, static_cast<uint64_t>(value));
}

} // namespace Veyr
