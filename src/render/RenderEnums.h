// The enumerations of the rendering layer and their text forms for log lines and errors.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <cstdint>
#include <string>

namespace Veyr {

// How the backend reaches the headset panel: driving it directly, as an extended desktop
// display, or not at all (a window or no display).
enum class BackendType : int32_t { Direct = 0, Extended = 1, NonHMD = 2 };

// What another process may do with a texture's memory; anything but None makes it shareable.
enum class SharedTextureAccess : int32_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

enum class ScreenOrientation : int32_t { Horizontal = 0, Vertical = 1 };

// The built-in shader set every backend carries.
enum class Shader : int32_t {
    ChromaticAberration = 0,
    Skybox = 1,
    PureTexture = 2,
    PureColor = 3,
    ColorTexture = 4,
    Text = 5,
    Chaperone = 6,
};

// What a pass does with a target's previous contents.
enum class LoadAction : int32_t { Discard = 0, Clear = 1, Load = 2 };

// Off: no blending; Normal: colour = source × source alpha + destination × (1 − source alpha).
enum class BlendMode : int32_t { Off = 0, Normal = 1 };

// Whether a pass draws an entity and its subtree; any value above Hidden counts as Hidden.
enum class EntityVisibility : uint32_t { Visible = 0, ChildrenOnly = 1, Hidden = 2 };

// The graphics APIs a backend search may use, as a FlagSet (bit i is the value i): these are
// not the public Veyr_GraphicsAPI numbers.
enum class GraphicsAPI : uint32_t { DirectX = 0, Metal = 1, Vulkan = 2, OpenGL = 3 };

// How a headset backend may reach the panel, as a FlagSet.
enum class DisplayMode : uint32_t { Direct = 0, Extended = 1 };

// "Shader::PureTexture"; a value without a name as "Shader(7)".
VEYR_EXPORT std::string stringForEnumImpl(BackendType value);
VEYR_EXPORT std::string stringForEnumImpl(SharedTextureAccess value);
VEYR_EXPORT std::string stringForEnumImpl(ScreenOrientation value);
VEYR_EXPORT std::string stringForEnumImpl(Shader value);
VEYR_EXPORT std::string stringForEnumImpl(LoadAction value);
VEYR_EXPORT std::string stringForEnumImpl(BlendMode value);

} // namespace Veyr
