// The mesh members of IRenderingBackend: the stock meshes built on the processor and uploaded
// through the backend's one mesh factory.
#include "render/Camera.h"
#include "render/DistortionMesh.h"
#include "render/MeshGenerators.h"
#include "render/RenderingBackend.h"

namespace Veyr {

namespace {

// Each mesh starts as arrays of vertices and indices and ends in createMeshFromVertices, so
// nothing here depends on how a backend stores a mesh. The flat meshes share one square from −1 to
// 1 and differ in the part of the texture they show. The full-view mesh also sends the square's
// corners through a camera.
const Rect<float> kClipSquare{-1.f, -1.f, 1.f, 1.f};
const Rect<float> kWholeTexture{0.f, 0.f, 1.f, 1.f};

} // namespace

NotNull<std::shared_ptr<IMesh>> IRenderingBackend::createMesh(const MeshData& data)
{
    return createMeshFromVertices(data.vertices, data.indices);
}

std::shared_ptr<IMesh> IRenderingBackend::createEmptyMesh()
{
    return createMeshFromVertices({}, {});
}

std::shared_ptr<IMesh> IRenderingBackend::createSquareMesh()
{
    return createMesh(generateXYRect(kClipSquare, 0.f, kWholeTexture)).release();
}

std::shared_ptr<IMesh> IRenderingBackend::createRectangleMesh(Rect<float> texRect)
{
    return createMesh(generateXYRect(kClipSquare, 0.f, texRect)).release();
}

// The camera needs a stored projection: ndcToWorld is called without an aspect and throws
// otherwise. The corners are fixed in the world from the view held at this call, so the mesh does
// not follow a camera that moves later.
std::shared_ptr<IMesh> IRenderingBackend::createFullViewMesh(const ICamera& camera, float depth, Rect<float> texRect)
{
    MeshData mesh = generateXYRect(kClipSquare, 0.f, texRect);
    // The quad's corners are already in clip-space order; take each back into the world.
    for (Vertex& vertex : mesh.vertices)
        vertex.pos = glm::vec4(camera.ndcToWorld(glm::vec3(vertex.pos.x, vertex.pos.y, depth)), 1.f);
    return createMeshFromVertices(std::move(mesh.vertices), std::move(mesh.indices));
}

// The flag is ignored: both values give the same cube.
std::shared_ptr<IMesh> IRenderingBackend::createCubeMesh(bool)
{
    MeshData mesh = generateCube();
    return createMeshFromVertices(std::move(mesh.vertices), std::move(mesh.indices));
}

std::shared_ptr<IMesh> IRenderingBackend::createCircleMesh()
{
    MeshData mesh = generateCircle();
    return createMeshFromVertices(std::move(mesh.vertices), std::move(mesh.indices));
}

std::shared_ptr<IMesh> IRenderingBackend::createDistortionMesh(ScreenOrientation orientation,
                                                               const Stereo<Rect<float>>& texRects)
{
    MeshData mesh = generateDistortionMesh(orientation, texRects);
    return createMeshFromVertices(std::move(mesh.vertices), std::move(mesh.indices));
}

} // namespace Veyr
