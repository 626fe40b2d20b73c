// Off-axis perspective matrices and view/world point conversions of the eye views.
#include "client/headset/MetricsModule.h"

#include "common/Config.h"

#include <cmath>

namespace Veyr {

namespace {

// The fixed depth range that view points are expressed in.
constexpr float kViewNear = 0.01f;
constexpr float kViewFar = 100.f;
// Elements 10 and 14 of the left-handed matrix for that range, as stored constants.
constexpr float kViewDepthScale = 1.0002f;
// The eye views use these constants in place of the computed elements, so they must change
// together with kViewNear and kViewFar.
constexpr float kViewDepthOffset = -0.020002f;
constexpr float kHorizontalShare = 0.8888889f; // 8/9

} // namespace

Veyr_Matrix44 toMatrix44(const glm::mat4& m)
{
    Veyr_Matrix44 out;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            out.mat[column][row] = m[column][row];
    return out;
}

glm::mat4 MetricsModule::getProjectionMatrix(const ProjectionParams& frustum, float n, float f, bool leftHanded)
{
    const float h = leftHanded ? 1.f : -1.f;
    // Scales the unit-distance extents to the near plane. The near distance cancels again in the x
    // and y elements below, so these depend on the frustum alone, apart from rounding.
    const float l = frustum.left * n, r = frustum.right * n, t = frustum.top * n, b = frustum.bottom * n;
    glm::mat4 m(0.f);
    m[0][0] = 2.f * n / (r - l);
    m[1][1] = 2.f * n / (t - b);
    m[2][0] = -h * (r + l) / (r - l);
    m[2][1] = -h * (t + b) / (t - b);
    m[2][2] = h * (n + f) / (f - n);
    // Makes clip w the distance in front of the eye for either handedness: z looking forward is
    // positive when left-handed and negative when right-handed.
    m[2][3] = h;
    // Takes no handedness sign, since it does not multiply z. After the divide by w, the near
    // plane lands at -1 and the far plane at 1.
    m[3][2] = -2.f * f * n / (f - n);
    return m;
}

bool MetricsModule::projectionPlanesUsable(float n, float f)
{
    // A zero near plane would collapse the scaled extents to 0/0, and equal planes would divide by
    // zero. Sign and order are not checked: near 100 with far 0.01 passes.
    return std::isfinite(n) && std::isfinite(f) && n != 0.f && n != f;
}

bool MetricsModule::elementsFinite(const glm::mat4& m)
{
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            if (!std::isfinite(m[column][row]))
                return false;
    return true;
}

ProjectionParams MetricsModule::rawProjectionValuesForFov(float fovInDegrees)
{
    // For 90 degrees the half-angle is about 0.785 radians and its tangent 1, giving left and
    // right of about -0.889 and 0.889, top 1 and bottom -1.
    const float halfAngle = fovInDegrees * 0.5f * 0.017453292f;
    const float a = static_cast<float>(std::tan(static_cast<double>(halfAngle)));
    return {-kHorizontalShare * a, kHorizontalShare * a, a, -a};
}

ProjectionParams MetricsModule::getRawProjectionValues(Veyr_Eye /*eye*/)
{
    return rawProjectionValuesForFov(Config<ConfigKeys::fovInDegrees>::value());
}

float MetricsModule::getRenderIOD()
{
    // If reading the configuration throws, the static stays uninitialized and the next call tries
    // again.
    static const float iod = Config<ConfigKeys::iod>::value();
    return iod;
}

glm::mat4 MetricsModule::GetProjectionMatrixForEye(Veyr_Eye eye, float nearPlane, float farPlane)
{
    return getProjectionMatrix(getRawProjectionValues(eye), nearPlane, farPlane, true);
}

glm::mat4 MetricsModule::eyeViewProjection(Veyr_Eye eye)
{
    glm::mat4 m = GetProjectionMatrixForEye(eye, kViewNear, kViewFar);
    m[2][2] = kViewDepthScale;
    m[3][2] = kViewDepthOffset;
    return m;
}

glm::vec3 MetricsModule::ViewToWorldPoint(const glm::mat4& projection, const glm::mat4& view, const glm::vec3& fallback,
                                          const glm::vec3& viewPoint)
{
    const double depth = viewPoint.z;
    // The mapping below divides by depth, so a point at the eye itself has no clip position.
    if (depth == 0.0)
        return fallback;
    // In double: the depth mapping cancels nearly equal terms, and a float inverse of the
    // product loses about a ten-thousandth of a unit at a few metres.
    const double z01 = (depth - kViewNear) * kViewFar / (depth * (double{kViewFar} - kViewNear));
    const glm::dvec4 clip(((viewPoint.x + 1.0) * 0.5) * 2.0 - 1.0, ((viewPoint.y + 1.0) * 0.5) * 2.0 - 1.0,
                          2.0 * z01 - 1.0, 1.0);
    const glm::dvec4 world = glm::inverse(glm::dmat4(projection) * glm::dmat4(view)) * clip;
    // The clip point was given w 1 instead of its real w, so the inverse yields a scaled point
    // that this division restores.
    return glm::vec3(glm::dvec3(world) / world.w);
}

glm::vec3 MetricsModule::ViewToWorldPoint(Veyr_Eye eye, const glm::vec3& viewPoint)
{
    return ViewToWorldPoint(eyeViewProjection(eye), glm::mat4(1.f), glm::vec3(0.f), viewPoint);
}

glm::vec3 MetricsModule::WorldToViewPoint(const glm::mat4& projection, const glm::mat4& view,
                                          const glm::vec3& worldPoint)
{
    const glm::dvec4 clip = glm::dmat4(projection) * (glm::dmat4(view) * glm::dvec4(glm::dvec3(worldPoint), 1.0));
    const auto roundTrip = [](double v) { return (v * 0.5 + 0.5) * 2.0 - 1.0; };
    const double x = roundTrip(clip.x / clip.w);
    const double y = roundTrip(clip.y / clip.w);
    const double zn = roundTrip(clip.z / clip.w);
    // Inverts the depth mapping of ViewToWorldPoint: -1 gives 2 / 200 = 0.01 and 1 gives 2 / 0.02
    // = 100. The numerator is twice near times far, which is 2 only because that product is 1 for
    // these planes.
    const double depth = 2.0 / (zn * -(double{kViewFar} - kViewNear) + (double{kViewFar} + kViewNear));
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(depth)};
}

glm::vec3 MetricsModule::WorldToViewPoint(Veyr_Eye eye, const glm::vec3& worldPoint)
{
    return WorldToViewPoint(eyeViewProjection(eye), glm::mat4(1.f), worldPoint);
}

} // namespace Veyr
