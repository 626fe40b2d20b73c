// The Vulkan render pass: draws its cameras and entities into one Vulkan render target, with its
// own frame slots (command buffer, fence, semaphores), at most two frames in flight.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/Optional.h"
#include "render/GlmLayout.h"
#include "render/RenderPass.h"
#include "render/vulkan/VulkanCommandBuffer.h"
#include "render/vulkan/VulkanRenderTarget.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <vulkan/vulkan.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Veyr {

// What a presenting pass needs of a swap-chain back buffer beyond IVulkanRenderTarget: the
// swap chain its images are presented to. The back buffer implements it.
class VEYR_EXPORT IVulkanSwapchainTarget {
public:
    virtual vk::SwapchainKHR swapchain() const = 0;

protected:
    ~IVulkanSwapchainTarget() = default;
};

// Used on one thread at a time (the caller serialises draws). Destruction waits for the frames
// in flight before it releases anything they use. Visible for the runtime's other programs; of
// its members the version script lets only waitAllFences and the type information leave the
// library.
class VEYR_EXPORT VulkanRenderPass : public IRenderPass {
public:
    struct Props {
        bool presentable = false;
        vk::ImageLayout finalLayout = vk::ImageLayout::eShaderReadOnlyOptimal;
        vk::Format format = vk::Format::eR8G8B8A8Unorm;
    };
    static constexpr size_t maxFramesInFlight = 2;

    // Makes no Vulkan object.
    VulkanRenderPass(std::shared_ptr<IRenderTarget> target, Props props);
    ~VulkanRenderPass() override;

    void add(std::shared_ptr<IEntity> entity) override;
    using IRenderPass::add;
    Waiter drawImpl(LoadAction action, bool wantTiming) override;

    // Hands the target its state, sets the pass up on the first draw (and again after a set-up
    // that failed), and prepares every entity among the items.
    void predraw(vk::AttachmentLoadOp loadOp);
    void initRenderPass(vk::Device device, uint32_t queueFamily, size_t nImages, size_t slots);
    // Logs "VulkanBackend: waiting for in-flight fences", waits at most 2.5 s. Nothing in the
    // library calls it (destruction waits through waitBeforeRelease_): the runtime's other
    // programs wait with it for a pass's frames before they reuse what it drew.
    void waitAllFences();
    Optional<float> getCurrentRefreshRate();

    void drawFrame();
    void recordCommandBuffer(size_t imageIndex, size_t slot, glm::vec4 clearColor);
    void presentFrame(std::array<vk::Semaphore, 1> waitSemaphores, uint32_t imageIndex);

    vk::RenderPass renderPass() const;
    VulkanGraphicsPipelineMap* getGraphicsPipelineMap();
    const VulkanGraphicsPipelineMap* getGraphicsPipelineMap() const;

    const Props& props() const { return props_; }
    const IVulkanRenderTarget::State& targetState() const { return targetState_; }
    size_t framesInFlight() const { return framesInFlight_; }
    size_t currentFrame() const { return currentFrame_; }
    size_t imageAvailableSemaphoreCount() const { return imageAvailableSemaphores_.size(); }
    size_t renderFinishedSemaphoreCount() const { return renderFinishedSemaphores_.size(); }
    size_t inFlightFenceCount() const { return inFlightFences_.size(); }
    size_t commandBufferCount() const { return commandBuffer_.size(); }

private:
    IVulkanRenderTarget& vulkanTarget() const;
    // Resets the slot's fence and submits with it; a failed submission leaves the slot a fresh,
    // signalled fence, so its next draw does not wait for ever.
    void submitOnSlot(const vk::SubmitInfo& submit, size_t slot);

    Props props_;
    bool initialized_ = false;
    IVulkanRenderTarget::State targetState_;
    size_t framesInFlight_ = 0;
    size_t currentFrame_ = 0;
    VulkanCommandBuffer commandBuffer_;
    std::vector<UniqueSemaphore> imageAvailableSemaphores_;
    std::vector<UniqueSemaphore> renderFinishedSemaphores_;
    std::vector<UniqueFence> inFlightFences_;
    std::vector<vk::Fence> imagesInFlight_;
    std::unique_ptr<std::function<void()>> waitBeforeRelease_;
};

namespace Vulkan {
// The clip-space correction: y negated, depth from [-w, w] to [0, w].
VEYR_EXPORT glm::mat4 clipSpaceCorrection();
// False for 0 (the rate a window reports when it knows none) and for what frameInterval cannot
// turn into a count of microseconds.
VEYR_EXPORT bool isKnownRefreshRate(float refreshRate);
// 1 / rate in single precision, times 1,000,000, truncated: 70 Hz gives 14285. Only for a known
// rate.
VEYR_EXPORT std::chrono::microseconds frameInterval(float refreshRate);
} // namespace Vulkan

} // namespace Veyr
