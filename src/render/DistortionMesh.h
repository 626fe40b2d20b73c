// The two-eye lens-distortion grid that the compositor's chromatic-aberration pass draws
// through: per vertex the screen position of a lens sample and the texture coordinates of the
// red, green and blue channels.
#pragma once

#include "render/MeshTypes.h"
#include "render/RenderEnums.h"

namespace Veyr {

// The lens model at grid coordinates (u, v) in 0..1: the radial offset (a, b) from the eye's
// centre, and the field angle in degrees it was computed at (0 at the centre).
struct LensSample {
    float a = 0.f;
    float b = 0.f;
    float theta = 0.f;
};
LensSample sampleLens(float u, float v);

// Both eyes' grids, the left eye's first, from the grid and eye settings read now. Grid sizes
// outside 1..1024 are clamped with a Warning: below 1 the grid divides by zero, and above it
// the vertex count overflows and exhausts memory. texRects holds each eye's texture rectangle.
MeshData generateDistortionMesh(ScreenOrientation orientation, const Stereo<Rect<float>>& texRects);

} // namespace Veyr
