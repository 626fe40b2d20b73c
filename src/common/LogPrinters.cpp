// Text forms of the public records. A record prints its parts through the same operators, so
// a pose inside a submit info reads exactly like a pose on its own.
#include "common/LogPrinters.h"

namespace Veyr::Details {
namespace {

// Taking a bool means a flag of a number type is converted first, so any nonzero value prints as
// "true".
const char* boolText(bool v) { return v ? "true" : "false"; }

} // namespace

void append(TextBuilder& b, const Veyr_Vec2& v)
{
    b << "(" << v.x << ", " << v.y << ")";
}

void append(TextBuilder& b, const Veyr_Vec3& v)
{
    b << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

void append(TextBuilder& b, const Veyr_Quaternion& q)
{
    // The scalar part w goes last, after x, y and z.
    b << "(" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ")";
}

void append(TextBuilder& b, const Veyr_Ray& ray)
{
    // No colon after "direction": readers of existing logs match this exact form.
    b << "VeyrPublic::Ray(origin: " << ray.origin << ", direction" << ray.direction << ")";
}

void append(TextBuilder& b, const Veyr_Pose& pose)
{
    // Both parts go through the overloads above, giving "Pose((x, y, z), (x, y, z, w))".
    b << "Pose(" << pose.position << ", " << pose.orientation << ")";
}

void append(TextBuilder& b, const Veyr_Matrix44& m)
{
    // The break after the opening puts each row on its own line.
    b << "Matrix44(\n";
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            // The space goes before every column but the first, so no row ends in a space.
            if (col != 0)
                b << ' ';
            b << m.mat[row][col];
        }
        // Row 3 closes the parenthesis before its line break, so this form ends with a newline and
        // text appended after it starts a new line.
        b << (row == 3 ? ")\n" : "\n");
    }
}

void append(TextBuilder& b, const Veyr_TextureBounds& bounds)
{
    // The dash marks a range, and a negative second value puts its minus sign right after it.
    // Bottom comes before top, so bounds with bottom greater than top read as a falling range.
    b << "TextureBounds(x: " << bounds.left << "-" << bounds.right << ", y: " << bounds.bottom << "-"
      << bounds.top << ")";
}

void append(TextBuilder& b, const Veyr_CompositorLayerCreateInfo& info)
{
    b << "CompositorLayerCreateInfo(" << info.layerType << ", disableTimeWarp: " << boolText(info.disableTimeWarp)
      << ", " << info.alphaMode << ", disableFading:" << boolText(info.disableFading)
      << ", disableDistortion: " << boolText(info.disableDistortion) << ")";
}

void append(TextBuilder& b, const Veyr_CompositorTexture& texture)
{
    b << "CompositorTexture(" << texture.graphicsAPI << ")";
}

void append(TextBuilder& b, const Veyr_DX11Texture& texture)
{
    // The cast passes on only the address; the texture object behind it is not read.
    b << "VeyrPublic::DX11Texture(" << static_cast<const void*>(texture.texture) << ")";
}

void append(TextBuilder& b, const Veyr_GLTexture& texture)
{
    b << "VeyrPublic::GLTexture(" << texture.textureId << ", " << static_cast<const void*>(texture.context) << ")";
}

void append(TextBuilder& b, const Veyr_CompositorLayer& layer)
{
    b << "CompositorLayer(" << layer.layerId << ")";
}

void append(TextBuilder& b, const Veyr_CompositorLayerEyeSubmitInfo& info)
{
    // The texture is shown as an address and not followed to its CompositorTexture form, while the
    // bounds are written out in full.
    b << "CompositorLayerEyeSubmitInfo(" << static_cast<const void*>(info.texture) << ", " << info.bounds << ")";
}

void append(TextBuilder& b, const Veyr_CompositorLayerSubmitInfo& info)
{
    // Each eye is written by the overload above, left first, with a single space and no comma
    // between them.
    b << "CompositorLayerSubmitInfo(" << info.layerId << ", " << info.pose << ", " << info.left << " " << info.right
      << ")";
}

} // namespace Veyr::Details
