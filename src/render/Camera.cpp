// Camera matrices and the conversions between world and device coordinates.
#include "render/Camera.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/Transform.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include <cmath>
#include <cstdio>

namespace Veyr {

namespace {

// Keeps a camera's view matrix in step with its pose and carries points through projection and
// view in both directions. The constructor used decides whether the projection is fixed or built
// from the field of view for each aspect asked for. Both conversions read the cached view, so a
// new position has no effect on them until updateView runs, while setOrientation runs it itself.
std::string sixDecimals(float value)
{
    // The largest float prints 39 digits before the point, so sign, point, six decimals and
    // terminator still fit.
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", static_cast<double>(value));
    return text;
}

} // namespace

ICamera::ICamera(std::shared_ptr<IRenderingBackend> backend, const glm::mat4& projection, Optional<Rect<int>> viewport)
    : base_(std::move(backend)), hasStoredProjection(true), storedProjection(projection), fieldOfView(0.f),
      nearPlane(0.f), farPlane(0.f), viewport(std::move(viewport))
{
    updateView();
}

ICamera::ICamera(std::shared_ptr<IRenderingBackend> backend, float fov, Optional<Rect<int>> viewport)
    : base_(std::move(backend)), hasStoredProjection(false), storedProjection(1.f), fieldOfView(fov),
      nearPlane(0.01f), farPlane(100.f), viewport(std::move(viewport))
{
    updateView();
}

void ICamera::updateView()
{
    // The translation acts first, so the camera's own position lands on the origin and the
    // rotation then turns the world about it.
    view = rotationMatrix(orientation) * glm::translate(glm::mat4(1.f), -position);
}

void ICamera::setOrientation(const glm::quat& q)
{
    orientation = q;
    updateView();
}

glm::mat4 ICamera::getProjectionMatrix(float aspect) const
{
    if (hasStoredProjection)
        return storedProjection;
    // A viewport of zero height arrives from walkDrawItems as aspect 0 and fails here, before the
    // division by aspect. NaN fails too.
    if (aspect > 0.f && fieldOfView > 0.f && nearPlane > 0.f && farPlane > 0.f) {
        // Left-handed, depth mapped to −1..1.
        const float f = std::tan(fieldOfView / 2.f);
        const float n = nearPlane, F = farPlane;
        glm::mat4 m(0.f);
        m[0][0] = 1.f / (f * aspect);
        m[1][1] = 1.f / f;
        // With w taken from z below, z = n gives −n / n = −1 and z = F gives F / F = 1.
        m[2][2] = (n + F) / (F - n);
        m[2][3] = 1.f;
        m[3][2] = -2.f * F * n / (F - n);
        return m;
    }
    Log(LogLevel::Error) << "Bad projection: " << sixDecimals(fieldOfView) << ' ' << sixDecimals(aspect) << ' '
                         << sixDecimals(nearPlane) << ' ' << sixDecimals(farPlane);
    return glm::mat4(1.f);
}

void ICamera::assertStoredProjection() const
{
    if (!hasStoredProjection)
        Details::ThrowStream("Camera projection requested from camera with no stored projection");
}

glm::vec2 ICamera::worldToNDC(const glm::vec3& point, Optional<float> aspect) const
{
    if (!hasStoredProjection && !aspect)
        Details::ThrowStream("ICamera::worldToNDC invoked with no aspect");
    const glm::mat4 projection = hasStoredProjection ? storedProjection : getProjectionMatrix(*aspect);
    const glm::vec4 clip = projection * view * glm::vec4(point, 1.f);
    const glm::vec2 d = glm::vec2(clip) / clip.w;
    // The trip through 0..1 and back leaves d as it was, up to rounding: 0.5 becomes 0.75, then
    // 0.5 again.
    return (0.5f * d + 0.5f) * 2.f - 1.f;
}

glm::vec3 ICamera::ndcToWorld(const glm::vec3& ndc, Optional<float> aspect) const
{
    if (!hasStoredProjection && !aspect)
        Details::ThrowStream("ICamera::ndcToWorld invoked with no aspect");
    const glm::mat4 projection = hasStoredProjection ? storedProjection : getProjectionMatrix(*aspect);
    const glm::mat4 inverse = glm::inverse(projection * view);
    // Only z changes range here: a depth of 0.25 becomes −0.5, while x and y come back as given.
    const glm::vec4 v((ndc.x + 1.f) * 0.5f * 2.f - 1.f, (ndc.y + 1.f) * 0.5f * 2.f - 1.f, 2.f * ndc.z - 1.f, 1.f);
    const glm::vec4 world = inverse * v;
    return glm::vec3(world) / world.w;
}

} // namespace Veyr
