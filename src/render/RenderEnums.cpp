// Text forms of the rendering enumerations.
#include "render/RenderEnums.h"

namespace Veyr {

namespace {

// The enum name, "::" and the value name for a known value; the enum name and the number in
// parentheses for any other.
template <size_t N>
std::string textOf(const char* enumName, const char* const (&names)[N], int32_t value)
{
    // N is the table's length, deduced from the array, so the bound follows the table. BlendMode 1
    // gives "BlendMode::Normal", while 2 and -1 give "BlendMode(2)" and "BlendMode(-1)".
    if (value >= 0 && static_cast<size_t>(value) < N)
        return std::string(enumName) + "::" + names[value];
    return std::string(enumName) + "(" + std::to_string(value) + ")";
}

// Each table is indexed by the enumerator's number, so its entries must keep the order of the
// values in RenderEnums.h, without gaps. A value added at the end without a name here prints as a
// number; one inserted in the middle shifts the names after it.
constexpr const char* kBackendTypeNames[] = {"Direct", "Extended", "NonHMD"};
constexpr const char* kSharedTextureAccessNames[] = {"None", "Read", "Write", "ReadWrite"};
constexpr const char* kScreenOrientationNames[] = {"Horizontal", "Vertical"};
constexpr const char* kShaderNames[] = {"ChromaticAberration", "Skybox", "PureTexture", "PureColor", "ColorTexture", "Text", "Chaperone"};
constexpr const char* kLoadActionNames[] = {"Discard", "Clear", "Load"};
constexpr const char* kBlendModeNames[] = {"Off", "Normal"};

} // namespace

std::string stringForEnumImpl(BackendType value)
{
    // The cast loses nothing, as int32_t is the enum's underlying type.
    return textOf("BackendType", kBackendTypeNames, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(SharedTextureAccess value)
{
    return textOf("SharedTextureAccess", kSharedTextureAccessNames, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(ScreenOrientation value)
{
    return textOf("ScreenOrientation", kScreenOrientationNames, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(Shader value)
{
    return textOf("Shader", kShaderNames, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(LoadAction value)
{
    // Three names cover 0 to 2, so 3 prints as "LoadAction(3)".
    return textOf("LoadAction", kLoadActionNames, static_cast<int32_t>(value));
}

std::string stringForEnumImpl(BlendMode value)
{
    return textOf("BlendMode", kBlendModeNames, static_cast<int32_t>(value));
}

} // namespace Veyr
