// The local matrix of a transform.
#include "render/Transform.h"

#include <glm/gtc/matrix_transform.hpp>

namespace Veyr {

// Each column is the image of one axis. For a quarter turn about z, z * z and z * w are both 0.5,
// so column 0 becomes (0, 1, 0): x turns into y.
glm::mat4 rotationMatrix(const glm::quat& q)
{
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    glm::mat4 m(1.f); // m[column][row]
    m[0][0] = 1.f - 2.f * (y * y + z * z);
    m[0][1] = 2.f * (x * y + z * w);
    m[0][2] = 2.f * (x * z - y * w);
    m[1][0] = 2.f * (x * y - z * w);
    m[1][1] = 1.f - 2.f * (x * x + z * z);
    m[1][2] = 2.f * (y * z + x * w);
    m[2][0] = 2.f * (x * z + y * w);
    m[2][1] = 2.f * (y * z - x * w);
    m[2][2] = 1.f - 2.f * (x * x + y * y);
    return m;
}

void Transform::updateXform()
{
    // The rightmost factor acts first: without rotation, scale 2 and position 5 take x = 1 to 7.
    xform = glm::translate(glm::mat4(1.f), position) * rotationMatrix(orientation) * glm::scale(glm::mat4(1.f), scale);
}

} // namespace Veyr
