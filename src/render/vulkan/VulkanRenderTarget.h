// What a Vulkan render pass draws into: the interface every Vulkan target offers, and the render
// pass object, image views, framebuffers and pipeline map that each target keeps in the same way.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"
#include "render/vulkan/VulkanPipelines.h"

#include <glm/vec2.hpp>
#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Veyr {

class VulkanBackend;

using UniqueRenderPass = vk::UniqueHandle<vk::RenderPass, vk::DispatchLoaderStatic>;
using UniqueFramebuffer = vk::UniqueHandle<vk::Framebuffer, vk::DispatchLoaderStatic>;

// The Vulkan side of a render target, reached from its IRenderTarget by a cast. Targets are
// owned and destroyed through IRenderTarget, hence no public virtual destructor.
class VEYR_EXPORT IVulkanRenderTarget {
public:
    struct State {
        // False after the last image request was answered VK_SUBOPTIMAL_KHR.
        bool valid = true;
        glm::ivec2 size{0, 0};
        vk::AttachmentLoadOp loadOp = vk::AttachmentLoadOp::eLoad;
        // Present only when the pass presents to a surface.
        Optional<float> refreshRate;
    };

    // Leaves renderPass, framebuffer of every image, extent2D and the pipeline map valid.
    virtual void predraw(State state) = 0;
    virtual vk::RenderPass renderPass() const = 0;
    virtual vk::Format format() const = 0;
    virtual vk::Extent2D extent2D() const = 0;
    virtual uint64_t nImages() const = 0;
    // VK_SUCCESS, VK_TIMEOUT, VK_NOT_READY or VK_SUBOPTIMAL_KHR with an index below nImages;
    // other results throw. The semaphore, when given, is signalled once the image may be drawn.
    virtual vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore imageAvailable) const = 0;
    virtual vk::Framebuffer framebuffer(uint64_t imageIndex) const = 0;
    virtual VulkanGraphicsPipelineMap* getGraphicsPipelineMap() = 0;
    // The render pass a frame into the image begins with, asked once per recorded frame:
    // renderPass(), or a pass compatible with it for an image that has nothing to load yet.
    virtual vk::RenderPass frameRenderPass(uint64_t imageIndex)
    {
        (void)imageIndex;
        return renderPass();
    }

protected:
    ~IVulkanRenderTarget() = default;
};

// The render pass (one colour attachment), one view and framebuffer per image, and the pipeline
// map of one target, rebuilt by predraw only as far as the new state makes them stale. Owned by
// the target; used on the thread that draws it.
class VEYR_EXPORT VulkanRenderTarget {
public:
    struct Props {
        vk::ImageLayout finalLayout = vk::ImageLayout::eShaderReadOnlyOptimal;
        vk::Format format = vk::Format::eR8G8B8A8Unorm;
        uint32_t nImages = 1; // not read here
    };

    struct State {
        vk::Extent2D extent;
        vk::AttachmentLoadOp loadOp = vk::AttachmentLoadOp::eLoad;
        // False announces a new list of images; the images themselves are never compared.
        bool imagesUnchanged = true;
        // Read during predraw only.
        const std::vector<vk::Image>* images = nullptr;
    };

    explicit VulkanRenderTarget(Props props);
    ~VulkanRenderTarget();
    VulkanRenderTarget(VulkanRenderTarget&& other) noexcept;
    VulkanRenderTarget& operator=(VulkanRenderTarget&& other) noexcept;
    VulkanRenderTarget(const VulkanRenderTarget&) = delete;
    VulkanRenderTarget& operator=(const VulkanRenderTarget&) = delete;

    const Props& props() const { return props_; }

    // Rebuilds what the change from the last completed predraw makes stale: a new load op the
    // render pass and framebuffers, new images the views and framebuffers, a new extent the
    // framebuffers; the first predraw builds everything and the pipeline map. Objects it replaces
    // may still be used by frames in flight: they are destroyed only after the backend's
    // graphics queue has finished the work submitted before. On failure the stored state stays,
    // so the next predraw repeats the work.
    void predraw(VulkanBackend& backend, const State& state);

    // Meaningful after the first completed predraw.
    vk::Extent2D extent2D() const;
    // Null before the first predraw.
    vk::RenderPass renderPass() const { return renderPass_.get(); }
    // No bounds check.
    vk::ImageView imageView(size_t index) const { return imageViews_[index].get(); }
    vk::Framebuffer framebuffer(size_t index) const { return framebuffers_[index].get(); }
    size_t nImages() const { return imageViews_.size(); }
    // Null before the first completed predraw.
    VulkanGraphicsPipelineMap* getGraphicsPipelineMap() { return pipelineMap_.get(); }
    // A pass compatible with renderPass() that clears from UNDEFINED, for a frame into an image
    // whose contents cannot be loaded (one the target has not drawn yet); made on first use and
    // kept with the target.
    vk::RenderPass clearingRenderPass(vk::Device device);

private:
    struct StoredState {
        vk::Extent2D extent;
        vk::AttachmentLoadOp loadOp;
        bool imagesUnchanged;
    };

    Props props_;
    Optional<StoredState> stored_;
    std::unique_ptr<VulkanGraphicsPipelineMap> pipelineMap_;
    UniqueRenderPass clearingRenderPass_;
    UniqueRenderPass renderPass_;
    std::vector<UniqueImageView> imageViews_;
    std::vector<UniqueFramebuffer> framebuffers_;
};

} // namespace Veyr
