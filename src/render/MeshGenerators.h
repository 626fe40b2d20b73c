// The stock meshes as vertex and index lists, computed on the processor; the backend members
// in BackendMeshes.cpp upload them.
#pragma once

#include "render/MeshTypes.h"

namespace Veyr {

// One quad, corners lower-left, upper-left, upper-right, lower-right; the position's lower
// edge carries the texture rectangle's y1.
MeshData generateXYRect(Rect<float> position, float z, Rect<float> texture);

// The icosahedron subdivided `levels` times (none below 1), then projected onto the sphere.
// keepOrder false swaps each triangle's last two indices, turning it clockwise.
MeshData generateSphere(float radius, int levels, bool keepOrder);

// The cube of side 2 about the origin, clockwise seen from outside.
MeshData generateCube();

// A fan of 32 rim vertices on the unit circle at z = 1.
MeshData generateCircle();

} // namespace Veyr
