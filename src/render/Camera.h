// What a pass draws through: projection, view, an optional viewport and a layer mask.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"
#include "render/MeshTypes.h"
#include "render/RenderingBackend.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <memory>

namespace Veyr {

// Made by IRenderingBackend::createCamera and shared; used on the backend's thread. Code that
// changes position calls updateView() afterwards.
class VEYR_EXPORT ICamera {
public:
    // A fixed projection: the aspect handed to getProjectionMatrix is ignored.
    ICamera(std::shared_ptr<IRenderingBackend> backend, const glm::mat4& projection, Optional<Rect<int>> viewport);
    // A perspective from a vertical field of view in radians, planes 0.01 and 100.
    ICamera(std::shared_ptr<IRenderingBackend> backend, float fieldOfView, Optional<Rect<int>> viewport);

    const std::shared_ptr<IRenderingBackend>& backend() const { return base_.backend(); }

    // view = rotation of orientation × translation by −position (the orientation is not
    // inverted: it is the rotation applied to world space).
    void updateView();
    void setOrientation(const glm::quat& orientation);

    // A bad perspective (any of aspect, field of view or planes not positive) is logged at Error
    // and gives the identity.
    glm::mat4 getProjectionMatrix(float aspect) const;
    // Throws "Camera projection requested from camera with no stored projection".
    void assertStoredProjection() const;

    // Normalised device x and y of a world point. Throws when there is neither a stored
    // projection nor an aspect.
    glm::vec2 worldToNDC(const glm::vec3& point, Optional<float> aspect = {}) const;
    // The world point at normalised device x, y and a depth z in 0..1; throws like worldToNDC.
    glm::vec3 ndcToWorld(const glm::vec3& ndc, Optional<float> aspect = {}) const;

private:
    IBase base_;

public:
    glm::vec3 position{0.f, 0.f, 0.f};
    glm::quat orientation{1.f, 0.f, 0.f, 0.f};
    glm::mat4 view{1.f};
    const bool hasStoredProjection;
    const glm::mat4 storedProjection;
    float fieldOfView;
    float nearPlane;
    float farPlane;
    // The part of the target drawn into; the whole target when empty.
    Optional<Rect<int>> viewport;
    // An entity is drawn only when its mask shares a bit with this one.
    uint32_t layerMask = ~0u;
};

} // namespace Veyr
