// The Vulkan render texture: a render target whose one image is a Vulkan texture's, with its
// device memory exported to, or imported from, another process through a RenderTextureId.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/RenderTarget.h"
#include "render/RenderTextureId.h"
#include "render/vulkan/VulkanRenderTarget.h"

#include <vulkan/vulkan.hpp>

#include <memory>
#include <vector>

namespace Veyr {

class VulkanTexture;

// Made by the two factories only and owned by a shared pointer. Used on one thread at a time,
// like its backend. Never resizes its texture: a new size for the target is refused.
class VEYR_EXPORT VulkanRenderTexture : public IRenderTexture, public IVulkanRenderTarget {
public:
    struct Construction {
        std::shared_ptr<VulkanTexture> texture;
        RenderTextureId id;
        std::vector<vk::Image> images;
    };

    // Exporting side: None, Write or ReadWrite; Read throws "VulkanRenderTexture: bad shared
    // access mode: ..." before anything is made. Write and ReadWrite export the memory.
    static std::shared_ptr<VulkanRenderTexture> createVulkanRenderTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                          int width, int height,
                                                                          SharedTextureAccess access);
    // Importing side: Read or ReadWrite of the memory the id names.
    VEYR_EXPORT static std::shared_ptr<VulkanRenderTexture> getVulkanRenderTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                       RenderTextureId id, SharedTextureAccess access);

    VulkanRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction);
    ~VulkanRenderTexture() override;

    std::unique_ptr<IRenderPass> createRenderPassImpl() override;
    // Throws: the framebuffer would outgrow the image.
    void sizeUpdated(glm::ivec2 size) override;

    void predraw(State state) override;
    vk::RenderPass renderPass() const override;
    vk::Format format() const override;
    vk::Extent2D extent2D() const override;
    uint64_t nImages() const override;
    vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore imageAvailable) const override;
    vk::Framebuffer framebuffer(uint64_t imageIndex) const override;
    VulkanGraphicsPipelineMap* getGraphicsPipelineMap() override;

    const std::shared_ptr<VulkanTexture>& vulkanTexture() const { return texture_; }

private:
    std::shared_ptr<VulkanTexture> texture_;
    VulkanRenderTarget renderTarget_;
    std::vector<vk::Image> images_;
};

} // namespace Veyr
