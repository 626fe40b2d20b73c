// The common ground of the Vulkan drawing tests: on top of the borrowed backend, the frame loop's
// clip-space correction, quads, textures with known texels, and pixels compared with a tolerance.
#pragma once

#include "render/MeshGenerators.h"
#include "render/image/Image.h"
#include "render/vulkan/VulkanEntity.h"
#include "render/vulkan/VulkanTexture.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanFrameRecorder.h"

#include <glm/gtc/matrix_transform.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace VeyrTest {

using Rgba = std::array<uint8_t, 4>;

// What the frame loop puts in front of every camera: y negated, depth from [-w, w] onto [0, w].
// Under it y runs up the image. The pipelines take a triangle as front when it runs clockwise
// on screen (the image as stored, rows top first): the generated quad's lower-left, upper-left,
// upper-right order does under this correction.
inline glm::mat4 clipCorrection()
{
    glm::mat4 m(1.f);
    m[1][1] = -1.f;
    m[2][2] = 0.5f;
    m[3][2] = 0.5f;
    return m;
}

inline Rgba toBytes(const glm::vec4& colour)
{
    Rgba out;
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(std::lround(std::min(1.f, std::max(0.f, colour[i])) * 255.f));
    return out;
}

inline std::string rgbaText(const Rgba& c)
{
    std::ostringstream os;
    os << "(" << int(c[0]) << ", " << int(c[1]) << ", " << int(c[2]) << ", " << int(c[3]) << ")";
    return os.str();
}

// Each channel within tolerance (in 1/255 steps).
inline ::testing::AssertionResult pixelNear(const Rgba& actual, const Rgba& expected, int tolerance = 2)
{
    for (int i = 0; i < 4; ++i)
        if (std::abs(int(actual[i]) - int(expected[i])) > tolerance)
            return ::testing::AssertionFailure()
                   << "pixel " << rgbaText(actual) << ", expected " << rgbaText(expected) << " within " << tolerance;
    return ::testing::AssertionSuccess();
}

class VulkanDrawFixture : public VulkanBackendFixture {
protected:
    // The generated quad over the position rectangle (y up), the whole texture on it, every
    // vertex with the given colour.
    static Veyr::MeshData quad(Veyr::Rect<float> position, glm::vec4 vertexColour = glm::vec4(1.f))
    {
        Veyr::MeshData data = Veyr::generateXYRect(position, 0.f, Veyr::Rect<float>{0.f, 0.f, 1.f, 1.f});
        for (Veyr::Vertex& v : data.vertices)
            v.color = vertexColour;
        return data;
    }
    static Veyr::MeshData fullQuad(glm::vec4 vertexColour = glm::vec4(1.f))
    {
        return quad({-1.f, -1.f, 1.f, 1.f}, vertexColour);
    }

    std::shared_ptr<Veyr::VulkanMesh> mesh(const Veyr::MeshData& data)
    {
        return std::static_pointer_cast<Veyr::VulkanMesh>(backend->createMeshFromVertices(data.vertices, data.indices));
    }

    std::shared_ptr<Veyr::VulkanEntity> entity(Veyr::Shader shader, std::shared_ptr<Veyr::IMesh> withMesh,
                                               glm::vec4 colour = glm::vec4(1.f),
                                               Veyr::BlendMode blend = Veyr::BlendMode::Off)
    {
        auto out = std::static_pointer_cast<Veyr::VulkanEntity>(backend->createEntity());
        out->setShader(shader);
        out->setMesh(std::move(withMesh));
        out->color = colour;
        out->blendMode = blend;
        return out;
    }

    // An RGBA texture of width x height whose texel (x, y), rows top first, is texel(x, y).
    template <class Texel>
    std::shared_ptr<Veyr::VulkanTexture> rgbaTexture(uint64_t width, uint64_t height, Texel texel)
    {
        Veyr::Image image;
        image.allocate(Veyr::ImageFormat::RGBA32, {width, height}, 1, 1);
        uint8_t* data = image.getData(0, 0);
        for (uint64_t y = 0; y < height; ++y)
            for (uint64_t x = 0; x < width; ++x) {
                const Rgba c = texel(x, y);
                std::copy(c.begin(), c.end(), data + (y * width + x) * 4);
            }
        return load(image);
    }

    std::shared_ptr<Veyr::VulkanTexture> load(const Veyr::Image& image)
    {
        auto texture = std::static_pointer_cast<Veyr::VulkanTexture>(backend->createTexture());
        texture->load(image);
        return texture;
    }

    // One frame of the given roots under one view-projection: each prepared, then drawn in order.
    std::vector<uint8_t> drawFrame(VulkanFrameRecorder& recorder,
                                   const std::vector<std::shared_ptr<Veyr::VulkanEntity>>& roots,
                                   const glm::mat4& viewProjection, std::array<float, 4> clear = {0.f, 0.f, 0.f, 0.f},
                                   uint64_t slot = 0, uint32_t mask = ~0u,
                                   vk::AttachmentLoadOp loadOp = vk::AttachmentLoadOp::eClear)
    {
        Veyr::VulkanGraphicsPipelineMap* pipelines = nullptr;
        return recorder.frame(
            loadOp, clear,
            [&](uint32_t count, vk::RenderPass renderPass, Veyr::VulkanGraphicsPipelineMap& map) {
                pipelines = &map;
                for (const auto& root : roots)
                    root->ensureResources(count, renderPass, map);
            },
            [&](vk::CommandBuffer cb, uint64_t s) {
                for (const auto& root : roots)
                    root->draw(cb, s, glm::mat4(1.f), viewProjection, mask, *pipelines);
            },
            slot);
    }
};

} // namespace VeyrTest
