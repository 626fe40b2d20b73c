// The Vulkan render pass: the frame slots made at the first draw, the state handed to the target
// before each draw, the frame loop (wait for the slot, take an image, record, submit, present)
// and the waits that keep frames in flight from losing what they use.
#include "render/vulkan/VulkanRenderPass.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderTarget.h"
#include "render/Window.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanEntity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>
#include <utility>

namespace Veyr {

namespace {

constexpr uint64_t kReleaseWaitNs = 2'500'000'000;
constexpr uint64_t kNoTimeout = std::numeric_limits<uint64_t>::max();
constexpr float kDirectRefreshRate = 70.0f;
// Where an empty batch waits on a semaphore it only consumes.
const vk::PipelineStageFlags kConsumeStage = vk::PipelineStageFlagBits::eAllCommands;

VulkanBackend& vulkanBackendOf(const std::shared_ptr<IRenderingBackend>& backend)
{
    auto* vulkan = dynamic_cast<VulkanBackend*>(backend.get());
    if (vulkan == nullptr)
        Details::ThrowStream("VulkanRenderPass: the target's backend is not a Vulkan backend");
    return *vulkan;
}

// A Direct backend drives the headset panel without a window, at its fixed rate.
Optional<float> refreshRateOf(IRenderingBackend& backend)
{
    if (backend.constants().backendType == BackendType::Direct)
        return kDirectRefreshRate;
    IWindow* window = backend.getWindow();
    if (window == nullptr)
        return {};
    window->checkForRefreshRateUpdate();
    return window->refreshRate();
}

// Success and time-out both return; any other result throws the binding's error.
void waitForFence(vk::Device device, vk::Fence fence)
{
    (void)device.waitForFences(fence, VK_TRUE, kNoTimeout);
}

std::vector<vk::Fence> handlesOf(const std::vector<UniqueFence>& fences)
{
    std::vector<vk::Fence> out;
    out.reserve(fences.size());
    for (const UniqueFence& fence : fences)
        out.push_back(fence.get());
    return out;
}

// The wait before release: the fences, semaphores and command buffers may go only once no frame
// still uses them, so a time-out is reported and the wait goes on. A lost device runs nothing
// any more and ends it. Any other failure falls back on idling the queue, which waits for the
// same work; if that fails too, the device is gone.
void waitForFramesInFlight(vk::Device device, vk::Queue queue, const std::vector<vk::Fence>& fences) noexcept
{
    if (fences.empty())
        return;
    bool reported = false;
    for (;;) {
        try {
            if (device.waitForFences(fences, VK_TRUE, kReleaseWaitNs) == vk::Result::eSuccess)
                return;
            if (!reported)
                Log(LogLevel::Error) << "VulkanRenderPass: frames in flight still running after 2.5 s, still waiting";
            reported = true;
        } catch (const vk::DeviceLostError& e) {
            Log(LogLevel::Error) << "VulkanRenderPass: device lost while waiting for frames in flight: " << e.what();
            return;
        } catch (...) {
            Log(LogLevel::Error) << "VulkanRenderPass: waiting for frames in flight failed, idling the queue: "
                                 << CurrentExceptionMessage();
            try {
                queue.waitIdle();
            } catch (...) {
                Log(LogLevel::Error) << "VulkanRenderPass: idling the queue failed: " << CurrentExceptionMessage();
            }
            return;
        }
    }
}

void waitForPresentations(vk::Queue presentation) noexcept
{
    try {
        presentation.waitIdle();
    } catch (...) {
        // A lost device presents nothing any more.
        Log(LogLevel::Error) << "VulkanRenderPass: waiting for the presentations failed: " << CurrentExceptionMessage();
    }
}

} // namespace

namespace Vulkan {

glm::mat4 clipSpaceCorrection()
{
    // Columns, as GLM stores them: y negated, z' = 0.5 z + 0.5 w.
    return glm::mat4(glm::vec4(1.f, 0.f, 0.f, 0.f), glm::vec4(0.f, -1.f, 0.f, 0.f), glm::vec4(0.f, 0.f, 0.5f, 0.f),
                     glm::vec4(0.f, 0.f, 0.5f, 1.f));
}

bool isKnownRefreshRate(float refreshRate)
{
    // No display refreshes less than once an hour; smaller values, 0 and NaN are no rate, and
    // the tiniest would overflow the microsecond count.
    return std::isfinite(refreshRate) && refreshRate > 1.0f / 3600.0f;
}

std::chrono::microseconds frameInterval(float refreshRate)
{
    // Single precision throughout, as the frame pacing of the compositor expects: 60 Hz gives
    // 16666, not the 16667 that rounding would.
    const float seconds = 1.0f / refreshRate;
    return std::chrono::microseconds(static_cast<int64_t>(seconds * 1000000.0f));
}

} // namespace Vulkan

VulkanRenderPass::VulkanRenderPass(std::shared_ptr<IRenderTarget> target, Props props)
    : IRenderPass(std::move(target)), props_(props)
{
}

VulkanRenderPass::~VulkanRenderPass()
{
    if (waitBeforeRelease_) {
        (*waitBeforeRelease_)();
        waitBeforeRelease_.reset();
    }
    imagesInFlight_.clear();
    inFlightFences_.clear();
    renderFinishedSemaphores_.clear();
    imageAvailableSemaphores_.clear();
    commandBuffer_ = VulkanCommandBuffer();
}

void VulkanRenderPass::add(std::shared_ptr<IEntity> entity)
{
    IRenderPass::add(std::move(entity));
}

IVulkanRenderTarget& VulkanRenderPass::vulkanTarget() const
{
    auto* vulkan = dynamic_cast<IVulkanRenderTarget*>(target().get());
    if (vulkan == nullptr)
        throwNullErr(typeid(IVulkanRenderTarget*).name());
    return *vulkan;
}

void VulkanRenderPass::predraw(vk::AttachmentLoadOp loadOp)
{
    VulkanBackend& backend = vulkanBackendOf(this->backend());
    const vk::Device device = backend.device();
    const uint32_t family = backend.queueFamilyIndices().graphicsFamily;

    if (!initialized_) {
        targetState_.valid = true;
        targetState_.size = targetSize();
        targetState_.loadOp = loadOp;
        targetState_.refreshRate = props_.presentable ? refreshRateOf(backend) : Optional<float>();
        initialized_ = true;
    }

    targetState_.size = targetSize();
    IVulkanRenderTarget& vulkan = vulkanTarget();
    IVulkanRenderTarget::State state = targetState_;
    state.loadOp = loadOp;
    vulkan.predraw(state);

    // Also after a first draw whose set-up failed: initRenderPass fills the slots whole or not at
    // all, so an empty set of fences means nothing was made yet.
    const size_t nImages = vulkan.nImages();
    if (inFlightFences_.empty())
        initRenderPass(device, family, nImages, std::min(nImages, maxFramesInFlight));
    // A swap chain rebuilt with another image count acquires indexes up to its own count. The
    // entries kept name fences of this pass, which stay valid, so waiting on them is harmless.
    else if (imagesInFlight_.size() != nImages)
        imagesInFlight_.resize(nImages, vk::Fence());

    VulkanGraphicsPipelineMap* pipelines = vulkan.getGraphicsPipelineMap();
    if (pipelines == nullptr)
        throwNullErr(typeid(VulkanGraphicsPipelineMap*).name());
    const vk::RenderPass renderPass = vulkan.renderPass();
    for (const DrawItem& item : items()) {
        if (!item.entity)
            continue;
        auto* entity = dynamic_cast<VulkanEntity*>(item.entity.get());
        if (entity == nullptr)
            Details::ThrowStream("VulkanRenderPass: not a Vulkan entity: ") << item.entity->name;
        entity->ensureResources(static_cast<uint32_t>(framesInFlight_), renderPass, *pipelines);
    }

    targetState_.valid = true;
}

void VulkanRenderPass::initRenderPass(vk::Device device, uint32_t queueFamily, size_t nImages, size_t slots)
{
    if (slots == 0)
        Details::ThrowStream("VulkanRenderPass: the target has no image to draw into");
    if (nImages != slots)
        Log(LogLevel::Warning) << "VulkanRenderPass: consider setting `maxFramesInFlight` to the length of the swapchain";

    // Made into locals and moved in only when everything exists: a failure leaves the pass as
    // it was, with nothing half made that a later draw or the destructor could trip over.
    VulkanCommandBuffer commandBuffer(device, queueFamily, slots);
    std::vector<UniqueSemaphore> imageAvailable;
    imageAvailable.reserve(nImages);
    for (size_t i = 0; i < nImages; ++i)
        imageAvailable.push_back(device.createSemaphoreUnique(vk::SemaphoreCreateInfo()));
    std::vector<UniqueSemaphore> renderFinished = commandBuffer.createSemaphores(device);
    std::vector<UniqueFence> fences = commandBuffer.createSignaledFences(device);
    const vk::Queue queue = vulkanBackendOf(backend()).graphicsQueue();
    // A presentation waits on the frame's render-finished semaphore, and no fence tells when it
    // has: only an idle presentation queue does.
    const vk::Queue presentation = props_.presentable ? vulkanBackendOf(backend()).presentationQueue() : vk::Queue();
    auto wait = std::make_unique<std::function<void()>>([this, device, queue, presentation]() {
        waitForFramesInFlight(device, queue, handlesOf(inFlightFences_));
        if (presentation)
            waitForPresentations(presentation);
    });

    framesInFlight_ = slots;
    currentFrame_ = 0;
    commandBuffer_ = std::move(commandBuffer);
    imageAvailableSemaphores_ = std::move(imageAvailable);
    renderFinishedSemaphores_ = std::move(renderFinished);
    inFlightFences_ = std::move(fences);
    imagesInFlight_.assign(nImages, vk::Fence());
    waitBeforeRelease_ = std::move(wait);
}

void VulkanRenderPass::waitAllFences()
{
    if (inFlightFences_.empty())
        return; // never drawn: no frame to wait for
    Log(LogLevel::Debug) << "VulkanBackend: waiting for in-flight fences";
    const vk::Device device = vulkanBackendOf(backend()).device();
    (void)device.waitForFences(handlesOf(inFlightFences_), VK_TRUE, kReleaseWaitNs);
}

Optional<float> VulkanRenderPass::getCurrentRefreshRate()
{
    if (!props_.presentable)
        return {};
    return refreshRateOf(*backend());
}

IRenderPass::Waiter VulkanRenderPass::drawImpl(LoadAction action, bool wantTiming)
{
    if (static_cast<uint32_t>(action) > static_cast<uint32_t>(LoadAction::Load))
        Details::ThrowStream("Unknown load action: ") << action;
    predraw(static_cast<vk::AttachmentLoadOp>(2 - static_cast<int32_t>(action)));
    drawFrame();

    if (!wantTiming)
        return nullptr;
    if (!props_.presentable)
        return []() { return VSyncTimingInfo{std::chrono::system_clock::now(), std::chrono::microseconds(0)}; };

    if (!targetState_.refreshRate) {
        Optional<float> rate = refreshRateOf(*backend());
        if (!rate)
            Details::ThrowStream("VulkanBackend: failed to get refresh rate from the window system");
        targetState_.refreshRate = rate;
    }
    // A window that knows no rate answers 0 (an X server without RandR modes does): the interval
    // is then measured between draws instead.
    const float rate = *targetState_.refreshRate;
    const std::chrono::microseconds interval = Vulkan::isKnownRefreshRate(rate)
                                                   ? Vulkan::frameInterval(rate)
                                                   : computeFrameInterval(std::chrono::system_clock::now());
    std::shared_ptr<IFence> fence = backend()->injectGpuFence();
    return [fence = std::move(fence), interval]() {
        fence->wait();
        return VSyncTimingInfo{std::chrono::system_clock::now(), interval};
    };
}

void VulkanRenderPass::drawFrame()
{
    IVulkanRenderTarget& vulkan = vulkanTarget();
    VulkanBackend& backend = vulkanBackendOf(this->backend());
    const vk::Device device = backend.device();
    const size_t slot = currentFrame_;
    const vk::Fence slotFence = inFlightFences_.at(slot).get();

    waitForFence(device, slotFence);

    const vk::Semaphore imageAvailable =
        props_.presentable ? imageAvailableSemaphores_[slot].get() : vk::Semaphore();
    const vk::ResultValue<uint32_t> acquired = vulkan.nextImageIndex(imageAvailable);
    if (acquired.result == vk::Result::eSuboptimalKHR) {
        Log(LogLevel::Debug) << "VulkanBackend: surface suboptimal";
        targetState_.valid = false;
        // The skipped image's acquisition still signals the slot's semaphore, and acquiring
        // with a semaphore that has a signal pending is not allowed: an empty batch waits on it
        // here, and the slot's fence tells the next draw of this slot when that is done.
        if (imageAvailable)
            submitOnSlot(vk::SubmitInfo(imageAvailable, kConsumeStage, {}, {}), slot);
        return;
    }
    const uint32_t image = acquired.value;

    vk::Fence& imageFence = imagesInFlight_.at(image);
    if (imageFence)
        waitForFence(device, imageFence);
    imageFence = slotFence;

    recordCommandBuffer(image, slot, target()->clearColor());

    const vk::CommandBuffer commandBuffer = commandBuffer_.get(slot);
    const vk::PipelineStageFlags waitStage = vk::PipelineStageFlagBits::eColorAttachmentOutput;
    vk::SubmitInfo submit({}, {}, commandBuffer);
    vk::Semaphore renderFinished;
    if (props_.presentable) {
        renderFinished = renderFinishedSemaphores_[slot].get();
        submit.setWaitSemaphoreCount(1).setPWaitSemaphores(&imageAvailable).setPWaitDstStageMask(&waitStage);
        submit.setSignalSemaphoreCount(1).setPSignalSemaphores(&renderFinished);
    }
    submitOnSlot(submit, slot);
    currentFrame_ = (slot + 1) % framesInFlight_;

    if (props_.presentable)
        presentFrame({renderFinished}, image);
}

void VulkanRenderPass::submitOnSlot(const vk::SubmitInfo& submit, size_t slot)
{
    VulkanBackend& backend = vulkanBackendOf(this->backend());
    const vk::Device device = backend.device();
    device.resetFences(inFlightFences_[slot].get());
    try {
        backend.graphicsQueue().submit(submit, inFlightFences_[slot].get());
    } catch (...) {
        // The reset fence would now never signal and the slot's next draw would wait for it
        // for ever: the slot gets a fresh, signalled one, and images that named the old fence
        // name the new one.
        UniqueFence fresh = device.createFenceUnique(vk::FenceCreateInfo(vk::FenceCreateFlagBits::eSignaled));
        const vk::Fence old = inFlightFences_[slot].get();
        for (vk::Fence& fence : imagesInFlight_)
            if (fence == old)
                fence = fresh.get();
        inFlightFences_[slot] = std::move(fresh);
        throw;
    }
}

void VulkanRenderPass::recordCommandBuffer(size_t imageIndex, size_t slot, glm::vec4 clearColor)
{
    IVulkanRenderTarget& vulkan = vulkanTarget();
    VulkanGraphicsPipelineMap& pipelines = *vulkan.getGraphicsPipelineMap();
    const vk::CommandBuffer cb = commandBuffer_.get(slot);
    const glm::ivec2 size = targetSize();
    const uint32_t width = static_cast<uint32_t>(size.x);
    const uint32_t height = static_cast<uint32_t>(size.y);
    const glm::mat4 correction = Vulkan::clipSpaceCorrection();

    cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eSimultaneousUse));
    bool inRenderPass = false;
    try {
        const vk::ClearValue clear{vk::ClearColorValue(std::array<float, 4>{clearColor.r, clearColor.g, clearColor.b,
                                                                            clearColor.a})};
        const vk::RenderPass renderPass = vulkan.frameRenderPass(imageIndex);
        cb.beginRenderPass(vk::RenderPassBeginInfo(renderPass, vulkan.framebuffer(imageIndex),
                                                   vk::Rect2D({0, 0}, {width, height}), clear),
                           vk::SubpassContents::eInline);
        inRenderPass = true;

        glm::mat4 viewProjection = correction;
        uint32_t mask = ~0u;
        Rect<int> lastRect{0, 0, size.x, size.y};
        const auto setRect = [&](const Rect<int>& r) {
            cb.setViewport(0, vk::Viewport(float(r.x0), float(r.y0), float(r.x1 - r.x0), float(r.y1 - r.y0), 0.f, 1.f));
            cb.setScissor(0, vk::Rect2D({r.x0, r.y0}, {uint32_t(r.x1 - r.x0), uint32_t(r.y1 - r.y0)}));
            lastRect = r;
        };
        setRect(lastRect);

        const glm::mat4 identity(1.f);
        for (const DrawItem& item : items()) {
            if (item.camera) {
                const ICamera& camera = *item.camera;
                const Rect<int> rect = camera.viewport ? *camera.viewport : Rect<int>{0, 0, size.x, size.y};
                if (rect.x0 != lastRect.x0 || rect.y0 != lastRect.y0 || rect.x1 != lastRect.x1 ||
                    rect.y1 != lastRect.y1)
                    setRect(rect);
                const float aspect = float(rect.x1 - rect.x0) / float(rect.y1 - rect.y0);
                viewProjection = correction * camera.getProjectionMatrix(aspect) * camera.view;
                mask = camera.layerMask;
            } else if (item.entity) {
                // predraw has checked every entity of the items.
                static_cast<VulkanEntity&>(*item.entity).draw(cb, slot, identity, viewProjection, mask, pipelines);
            }
        }

        inRenderPass = false;
        cb.endRenderPass();
    } catch (...) {
        // A recording never stays open: the next begin of this buffer must find it ended. The
        // slot's fence is still signalled (it is reset only just before a submission).
        try {
            if (inRenderPass)
                cb.endRenderPass();
            cb.end();
        } catch (...) {
        }
        throw;
    }
    cb.end();
}

void VulkanRenderPass::presentFrame(std::array<vk::Semaphore, 1> waitSemaphores, uint32_t imageIndex)
{
    auto* swapchainTarget = dynamic_cast<IVulkanSwapchainTarget*>(target().get());
    if (swapchainTarget == nullptr)
        throwNullErr(typeid(IVulkanSwapchainTarget*).name());
    const vk::SwapchainKHR swapchain = swapchainTarget->swapchain();
    const vk::PresentInfoKHR info(waitSemaphores, swapchain, imageIndex);
    const vk::Result result = vulkanBackendOf(backend()).presentationQueue().presentKHR(info);
    if (result == vk::Result::eSuboptimalKHR)
        Log(LogLevel::Debug) << "VulkanBackend: surface suboptimal";
}

vk::RenderPass VulkanRenderPass::renderPass() const
{
    return vulkanTarget().renderPass();
}

VulkanGraphicsPipelineMap* VulkanRenderPass::getGraphicsPipelineMap()
{
    return vulkanTarget().getGraphicsPipelineMap();
}

const VulkanGraphicsPipelineMap* VulkanRenderPass::getGraphicsPipelineMap() const
{
    return vulkanTarget().getGraphicsPipelineMap();
}

} // namespace Veyr
