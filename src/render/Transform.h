// An entity's local placement and the rotation formula that cameras and transforms share.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/GlmLayout.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace Veyr {

// The rotation matrix of a unit quaternion (x, y, z, w), column-major.
VEYR_EXPORT glm::mat4 rotationMatrix(const glm::quat& q);

// Owned by its entity. Whoever edits the fields calls updateXform() afterwards.
struct VEYR_EXPORT Transform {
    glm::vec3 position{0.f, 0.f, 0.f};
    glm::vec3 scale{1.f, 1.f, 1.f};
    glm::quat orientation{1.f, 0.f, 0.f, 0.f}; // glm takes w first: the identity
    glm::mat4 xform{1.f};

    // xform = translation × rotation × scaling, so the scale applies in the entity's own axes.
    void updateXform();
};

} // namespace Veyr
