// The lens-distortion grid: the lens polynomial, the per-channel texture offsets, and the
// brightness fall-off towards the grid's border.
#include "render/DistortionMesh.h"

#include "common/Config.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>

namespace Veyr {

namespace {

// Builds one mesh with a grid of points for each eye. For each point the lens model gives an
// offset, which the eye's size and centre turn into a position, while the undistorted grid
// coordinates choose where the texture is read. Red's coordinates travel in tex, green's and
// blue's in the two halves of color, and the brightness factor in the position's w. The grid size
// is settled before either eye is appended, since the divisions and index arithmetic rely on it
// being at least 1.
constexpr int kMinGridSize = 1;
constexpr int kMaxGridSize = 1024;

int gridSize(const char* key, int value)
{
    if (value >= kMinGridSize && value <= kMaxGridSize)
        return value;
    const int clamped = std::clamp(value, kMinGridSize, kMaxGridSize);
    Log(LogLevel::Warning) << key << " is " << value << ", outside " << kMinGridSize << ".." << kMaxGridSize
                           << "; using " << clamped;
    return clamped;
}

struct EyeSettings {
    glm::vec2 centre;
    float width;
    float height;
};

EyeSettings eyeSettings(Veyr_Eye eye)
{
    if (eye == Veyr_Eye_Left)
        return EyeSettings{{Config<ConfigKeys::compositorLDistortionCenterX>::value(),
                            Config<ConfigKeys::compositorLDistortionCenterY>::value()},
                           Config<ConfigKeys::compositorLDistortionWidth>::value(),
                           Config<ConfigKeys::compositorLDistortionHeight>::value()};
    return EyeSettings{{Config<ConfigKeys::compositorRDistortionCenterX>::value(),
                        Config<ConfigKeys::compositorRDistortionCenterY>::value()},
                       Config<ConfigKeys::compositorRDistortionWidth>::value(),
                       Config<ConfigKeys::compositorRDistortionHeight>::value()};
}

void appendEye(MeshData& mesh, int cols, int rows, const EyeSettings& eye, const Rect<float>& t,
               ScreenOrientation orientation)
{
    // Indices count from the start of the shared mesh: with a 2 by 2 grid each eye has 9 vertices,
    // so the right eye's begin at 9.
    const int base = static_cast<int>(mesh.vertices.size());
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= cols; ++j) {
            const float u = static_cast<float>(j) / static_cast<float>(cols);
            const float v = static_cast<float>(i) / static_cast<float>(rows);
            const LensSample lens = sampleLens(u, v);
            const float px = 2.f * eye.centre.x + eye.width * lens.a;
            const float py = 2.f * eye.centre.y + eye.height * lens.b;

            Vertex vertex;
            // Vertical turns the grid a quarter turn: the point (1, 0) goes to (0, 1).
            vertex.pos = orientation == ScreenOrientation::Vertical ? glm::vec4(-py, px, 0.f, 1.f)
                                                                    : glm::vec4(px, py, 0.f, 1.f);
            const float tx = t.x0 + (t.x1 - t.x0) * u;
            // v runs against the texture's y: v = 0 reads at y1 and v = 1 at y0.
            const float ty = t.y1 + (t.y0 - t.y1) * v;
            // Red is pulled in and blue pushed out, away from the sampled texture's edges.
            const float sx = tx > 0.f ? -1.f : 1.f;
            const float sy = ty < 0.f ? -1.f : 1.f;
            // du and dv are 0 in the middle of the grid, where the three channels coincide, and
            // grow to 1 in size at its border, where they lie furthest apart.
            const float du = 2.f * u - 1.f;
            const float dv = 2.f * v - 1.f;
            vertex.tex = glm::vec2(tx + du * 0.00182f * sx, ty + dv * 0.00182f * sy);
            vertex.color = glm::vec4(tx, ty, tx + du * -0.00273f * sx, ty + dv * -0.00273f * sy);
            // Dimming the outer two rings hides the hard edge of the lens's field of view.
            const int edge = std::min({j, cols - j, i, rows - i});
            // The border ring gets 0 and the next one 0.5; the rest keep 1, which takes at least 4
            // columns and 4 rows.
            if (edge < 2)
                vertex.pos.w = static_cast<float>(edge) * 0.5f;
            mesh.vertices.push_back(vertex);
        }
    }
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < cols; ++k) {
            const int a = base + i * (cols + 1) + k;
            const int b = a + cols + 1;
            // Both triangles share the diagonal from a to b + 1. With 2 columns and base 0, the
            // first cell has a = 0 and b = 3, giving 0, 4, 1 and 0, 3, 4.
            mesh.indices.insert(mesh.indices.end(), {a, b + 1, a + 1, a, b, b + 1});
        }
    }
}

} // namespace

LensSample sampleLens(float u, float v)
{
    const float x = 2.4612f * u - 1.2306f;
    const float y = 2.4612f * v - 1.2306f;
    // The narrowed x counts only towards the radius; the offset returned scales the full x.
    const float sx = 0.888888896f * x;
    const float r2 = y * y + sx * sx;
    // The centre, u = v = 0.5, has radius 0 and would divide by zero in p / r.
    if (!(r2 > 0.f))
        return LensSample{};
    const float r = std::sqrt(r2);
    const float theta = std::atan(r / 1.13378692f) * 57.2957802f;
    const float theta2 = theta * theta;
    const float theta3 = theta * theta2;
    const float theta4 = theta * theta3;
    // The summation order is part of the model: the reference values are computed this way.
    const float p = (((theta3 * 3.93302662e-06f + theta4 * -5.73713912e-08f) + theta2 * -8.30108693e-05f) +
                     theta * 0.0211586524f) +
                    -0.000922973792f;
    // Scaling by p / r keeps the direction of (x, y). At u = 1, v = 0.5, r is about 1.094, theta
    // 44 and p 0.889, so a comes to about 1 and b is 0.
    const float k = p / r;
    return LensSample{x * k, y * k, theta};
}

MeshData generateDistortionMesh(ScreenOrientation orientation, const Stereo<Rect<float>>& texRects)
{
    // Read once for both eyes, so that an out-of-range size is reported once per mesh.
    const int cols = gridSize(ConfigKeys::compositorDistortionMeshNumCols,
                              Config<ConfigKeys::compositorDistortionMeshNumCols>::value());
    const int rows = gridSize(ConfigKeys::compositorDistortionMeshNumRows,
                              Config<ConfigKeys::compositorDistortionMeshNumRows>::value());
    MeshData mesh;
    // These are the exact final counts, so appending never reallocates: at 1024 by 1024 they are
    // 2,101,250 vertices and 12,582,912 indices.
    mesh.vertices.reserve(2 * static_cast<size_t>(cols + 1) * static_cast<size_t>(rows + 1));
    mesh.indices.reserve(2 * 6 * static_cast<size_t>(cols) * static_cast<size_t>(rows));
    for (const Veyr_Eye eye : {Veyr_Eye_Left, Veyr_Eye_Right})
        appendEye(mesh, cols, rows, eyeSettings(eye), texRects[eye], orientation);
    return mesh;
}

} // namespace Veyr
