// The common ground of the render-texture tests, on the drawing fixture's borrowed backend: a
// camera and a textured quad that copy a texture texel for texel onto a target of its size, one
// submission as the compositor client makes it, and the pixels of a render texture read back
// through an import of its memory (render textures are not transfer sources).
#pragma once

#include "render/Camera.h"
#include "render/RenderPass.h"
#include "render/vulkan/VulkanRenderTexture.h"
#include "support/VulkanDrawFixture.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace VeyrTest {

class VulkanRenderTextureFixture : public VulkanDrawFixture {
protected:
    std::shared_ptr<Veyr::VulkanRenderTexture> renderTexture(int width, int height, Veyr::SharedTextureAccess access)
    {
        return std::static_pointer_cast<Veyr::VulkanRenderTexture>(
            backend->createRenderTexture(width, height, access, {}, {}));
    }

    // A camera under which world space is clip space (before the frame loop's correction).
    std::shared_ptr<Veyr::ICamera> camera() { return backend->createCamera(glm::mat4(1.f), {}); }

    // A PureTexture entity on the generated quad over all of clip space, white everywhere, so
    // that a texture of the target's size lands on it texel for texel, its first row on top.
    std::shared_ptr<Veyr::IEntity> texturedQuad(std::shared_ptr<Veyr::ITexture> texture)
    {
        std::shared_ptr<Veyr::IEntity> out = entity(Veyr::Shader::PureTexture, mesh(fullQuad()));
        out->setTexture(std::move(texture));
        return out;
    }

    // One frame of the camera and entity into the target, as the compositor client submits:
    // drawn without waiting, then the pass released, which waits for the frame.
    static void submit(Veyr::IRenderTarget& target, std::shared_ptr<Veyr::ICamera> camera,
                       std::shared_ptr<Veyr::IEntity> entity, Veyr::LoadAction action)
    {
        std::unique_ptr<Veyr::IRenderPass> pass = target.createRenderPass(std::move(camera), std::move(entity));
        pass->drawWithoutWaiting(action);
    }

    // The RGBA bytes of an exported render texture, rows top first.
    std::vector<uint8_t> readBack(Veyr::VulkanRenderTexture& target)
    {
        const glm::ivec2 size = target.vulkanTexture()->size();
        Veyr::FileDescriptor fd = target.vulkanTexture()->exportTexture();
        ImportedImage copy = importForCopy(fd.get(), uint32_t(size.x), uint32_t(size.y));
        fd.release(); // Vulkan's now
        // This process's view of the imported image starts undefined; the memory keeps its texels.
        return readImage(copy.image.get(), vk::ImageLayout::eUndefined, uint32_t(size.x), uint32_t(size.y), 1,
                         size_t(size.x) * size_t(size.y) * 4);
    }

};

// The rows of an RGBA image that differ from the expected bytes, "rows 3, 4 of 32", or "" when
// every row matches.
inline std::string differingRows(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                                 size_t width)
{
    if (actual.size() != expected.size())
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    const size_t row = width * 4;
    std::ostringstream out;
    size_t differing = 0;
    for (size_t y = 0; y * row < actual.size(); ++y)
        if (!std::equal(actual.begin() + y * row, actual.begin() + (y + 1) * row, expected.begin() + y * row))
            out << (differing++ ? ", " : "rows ") << y;
    if (differing)
        out << " of " << actual.size() / row;
    return out.str();
}

} // namespace VeyrTest
