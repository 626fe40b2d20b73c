// Projection arithmetic of the eye views: off-axis perspective matrices for left- and
// right-handed renderers, the default frustum and render interocular distance from the
// configuration, and conversions between an eye's view points and world points.
#pragma once

#include "VeyrClient.h"

#include <glm/glm.hpp>

namespace Veyr {

// A frustum's extents at unit distance in front of the eye (tangents of the half-angles; left
// and bottom normally negative). Same fields and order as Veyr_ProjectionParams.
struct ProjectionParams {
    float left = 0.f;
    float right = 0.f;
    float top = 0.f;
    float bottom = 0.f;
};

inline ProjectionParams toProjectionParams(const Veyr_ProjectionParams& p) { return {p.left, p.right, p.top, p.bottom}; }

// glm stores column by column, as Veyr_Matrix44 does: element k is column k / 4, row k % 4.
Veyr_Matrix44 toMatrix44(const glm::mat4& m);

// Stateless apart from the remembered render IOD; every member may be called from any thread.
// The members that read the configuration may throw for lack of memory only.
class MetricsModule {
public:
    static glm::mat4 getProjectionMatrix(const ProjectionParams& frustum, float nearPlane, float farPlane,
                                         bool leftHanded);
    // Whether the formula can take these planes at all: both finite, near not zero, near and far
    // apart. Usable planes may still give infinite elements (planes so large that their product
    // overflows, or a frustum of zero width or height), which elementsFinite tells.
    static bool projectionPlanesUsable(float nearPlane, float farPlane);
    // Whether all sixteen elements are finite.
    static bool elementsFinite(const glm::mat4& m);

    // The default frustum, the same for both eyes: FOV_IN_DEGREES vertically, 8/9 of that
    // extent horizontally.
    static ProjectionParams getRawProjectionValues(Veyr_Eye eye);
    static ProjectionParams rawProjectionValuesForFov(float fovInDegrees);

    // IOD as read at the first call; later configuration changes are not seen.
    static float getRenderIOD();

    // The left-handed matrix of the default frustum.
    static glm::mat4 GetProjectionMatrixForEye(Veyr_Eye eye, float nearPlane, float farPlane);

    // A view point is (x, y, depth): x and y in normalized device coordinates, depth the
    // distance along the view axis, mapped for near 0.01 and far 100 whatever the matrices.
    static glm::vec3 ViewToWorldPoint(const glm::mat4& projection, const glm::mat4& view, const glm::vec3& fallback,
                                      const glm::vec3& viewPoint);
    static glm::vec3 ViewToWorldPoint(Veyr_Eye eye, const glm::vec3& viewPoint);
    static glm::vec3 WorldToViewPoint(const glm::mat4& projection, const glm::mat4& view, const glm::vec3& worldPoint);
    static glm::vec3 WorldToViewPoint(Veyr_Eye eye, const glm::vec3& worldPoint);

private:
    // The eye overloads' matrix: near 0.01, far 100, with the stored depth terms.
    static glm::mat4 eyeViewProjection(Veyr_Eye eye);
};

} // namespace Veyr
