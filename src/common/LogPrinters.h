// Fixed text forms of the public records for the log and for error messages, so that every
// program of the runtime that logs a pose or a layer writes it the same way.
#pragma once

#include "common/TextBuilder.h"

#include <VeyrClient.h>

namespace Veyr::Details {

void append(TextBuilder& b, const Veyr_Vec2& v);
void append(TextBuilder& b, const Veyr_Vec3& v);
void append(TextBuilder& b, const Veyr_Quaternion& q);
void append(TextBuilder& b, const Veyr_Ray& ray);
void append(TextBuilder& b, const Veyr_Pose& pose);
void append(TextBuilder& b, const Veyr_Matrix44& m);
void append(TextBuilder& b, const Veyr_TextureBounds& bounds);
void append(TextBuilder& b, const Veyr_CompositorLayerCreateInfo& info);
void append(TextBuilder& b, const Veyr_CompositorTexture& texture);
void append(TextBuilder& b, const Veyr_DX11Texture& texture);
void append(TextBuilder& b, const Veyr_GLTexture& texture);
void append(TextBuilder& b, const Veyr_CompositorLayer& layer);
void append(TextBuilder& b, const Veyr_CompositorLayerEyeSubmitInfo& info);
void append(TextBuilder& b, const Veyr_CompositorLayerSubmitInfo& info);

} // namespace Veyr::Details
