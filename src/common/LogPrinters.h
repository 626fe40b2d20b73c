// Fixed text forms of the public records for the log and for error messages, so that every
// program of the runtime that logs a pose or a layer writes it the same way.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <VeyrClient.h>

namespace Veyr::Details {

VEYR_EXPORT void append(TextBuilder& b, const Veyr_Vec2& v);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_Vec3& v);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_Quaternion& q);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_Ray& ray);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_Pose& pose);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_Matrix44& m);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_TextureBounds& bounds);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_CompositorLayerCreateInfo& info);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_CompositorTexture& texture);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_DX11Texture& texture);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_GLTexture& texture);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_CompositorLayer& layer);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_CompositorLayerEyeSubmitInfo& info);
VEYR_EXPORT void append(TextBuilder& b, const Veyr_CompositorLayerSubmitInfo& info);

} // namespace Veyr::Details
