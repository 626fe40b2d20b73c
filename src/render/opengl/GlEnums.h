// The small enumerations that the GL context wrapper takes in place of raw GL enums, and their
// text forms for log lines and error messages ("GlTexType::CubeMap"; a value without a name as
// "GlTexType(7)"). Which GL value each stands for is the wrapper's business.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <cstdint>
#include <string>

namespace Veyr {

// Capabilities the state cache follows.
enum class GlEnableKey : uint64_t { Blend = 0 };

// Texture targets, in the order of the state cache's texture bindings.
enum class GlTexType : uint64_t { Tex2D = 0, CubeMap = 1, Rectangle = 2 };

// Every value but ArrayBuffer counts as ElementArrayBuffer.
enum class GlBufferType : uint64_t { ArrayBuffer = 0, ElementArrayBuffer = 1 };

// Every value but Vertex counts as Fragment.
enum class GlShaderType : uint64_t { Vertex = 0, Fragment = 1 };

// Every value but Color counts as Depth.
enum class GlBufferBit : uint64_t { Color = 0, Depth = 1 };

enum class GlTexParamType : uint64_t { MagFilter = 0, MinFilter = 1, WrapR = 2, WrapS = 3, WrapT = 4 };

enum class GlTexParamValue : uint64_t { Nearest = 0, Linear = 1, ClampToEdge = 2 };

enum class GlGetStringKey : uint64_t { Extensions = 0, Version = 1 };

// What a wait on a sync object reported; which of them count as done is the caller's business.
enum class GlWaitResult : uint64_t { AlreadySignaled = 0, TimeoutExpired = 1, ConditionSatisfied = 2, WaitFailed = 3 };

VEYR_EXPORT std::string stringForEnumImpl(GlEnableKey value);
VEYR_EXPORT std::string stringForEnumImpl(GlTexType value);
VEYR_EXPORT std::string stringForEnumImpl(GlBufferType value);
VEYR_EXPORT std::string stringForEnumImpl(GlShaderType value);
VEYR_EXPORT std::string stringForEnumImpl(GlBufferBit value);
VEYR_EXPORT std::string stringForEnumImpl(GlTexParamType value);
VEYR_EXPORT std::string stringForEnumImpl(GlTexParamValue value);
VEYR_EXPORT std::string stringForEnumImpl(GlGetStringKey value);
VEYR_EXPORT std::string stringForEnumImpl(GlWaitResult value);

} // namespace Veyr
