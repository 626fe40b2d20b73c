// The objects every Vulkan render target keeps: rebuilt by predraw exactly as far as the new state
// makes them stale, and released only once the queue no longer runs work that may use them.
#include "render/vulkan/VulkanRenderTarget.h"

#include "render/vulkan/VulkanBackend.h"

#include <exception>
#include <utility>

namespace Veyr {

namespace {

struct Rebuild {
    bool renderPass = false;
    bool imageViews = false;
    bool framebuffers = false;
};

// The objects a predraw has replaced. Frames recorded before it may still be executing them.
struct Retired {
    UniqueRenderPass renderPass;
    std::vector<UniqueImageView> imageViews;
    std::vector<UniqueFramebuffer> framebuffers;

    bool empty() const { return !renderPass && imageViews.empty() && framebuffers.empty(); }
    // Framebuffers first: they are built on the views and the render pass.
    void destroy()
    {
        framebuffers.clear();
        imageViews.clear();
        renderPass.reset();
    }
};

// Destroys the retired objects once the graphics queue has completed everything submitted before
// the call. The fence's submission follows all earlier work on the queue, so waiting for it is
// enough. Should the fence fail, idling the queue gives the same guarantee; should that fail too,
// the device is lost and runs nothing any more. With `reportFailure` the fence's failure is
// thrown after the objects are gone; without it (another exception is already on its way) it is
// dropped.
void destroyAfterEarlierWork(VulkanBackend& backend, Retired& retired, bool reportFailure)
{
    if (retired.empty())
        return;
    std::exception_ptr failure;
    try {
        backend.injectGpuFence()->wait();
    } catch (...) {
        failure = std::current_exception();
        try {
            backend.graphicsQueue().waitIdle();
        } catch (...) {
        }
    }
    retired.destroy();
    if (failure && reportFailure)
        std::rethrow_exception(failure);
}

UniqueRenderPass createRenderPass(vk::Device device, vk::Format format, vk::AttachmentLoadOp loadOp,
                                  vk::ImageLayout finalLayout)
{
    // Loading needs the contents, and an image entered from UNDEFINED has none: a loading pass
    // starts from the layout every frame leaves its images in, which the target keeps its images
    // in before their first frame. Clearing and discarding passes do not care.
    const vk::ImageLayout initialLayout = loadOp == vk::AttachmentLoadOp::eLoad ? finalLayout
                                                                              : vk::ImageLayout::eUndefined;
    const vk::AttachmentDescription attachment({}, format, vk::SampleCountFlagBits::e1, loadOp,
                                               vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare,
                                               vk::AttachmentStoreOp::eDontCare, initialLayout, finalLayout);
    const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
    const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour, {}, nullptr, {});
    const vk::SubpassDependency dependencies[] = {
        {VK_SUBPASS_EXTERNAL, 0, vk::PipelineStageFlagBits::eColorAttachmentOutput,
         vk::PipelineStageFlagBits::eColorAttachmentOutput, {},
         vk::AccessFlagBits::eColorAttachmentRead | vk::AccessFlagBits::eColorAttachmentWrite, {}},
        // A later pass samples what this one drew (a render texture drawn by one pass and shown
        // by another): the implicit dependency at the end makes the writes visible to nothing.
        {0, VK_SUBPASS_EXTERNAL, vk::PipelineStageFlagBits::eColorAttachmentOutput,
         vk::PipelineStageFlagBits::eFragmentShader, vk::AccessFlagBits::eColorAttachmentWrite,
         vk::AccessFlagBits::eShaderRead, {}}};
    return device.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass, dependencies));
}

// Whole or nothing: views made before a failing one are destroyed with the local list.
std::vector<UniqueImageView> createImageViews(vk::Device device, const std::vector<vk::Image>* images,
                                              vk::Format format)
{
    std::vector<UniqueImageView> views;
    if (!images)
        return views;
    views.reserve(images->size());
    for (vk::Image image : *images)
        views.push_back(device.createImageViewUnique(vk::ImageViewCreateInfo(
            {}, image, vk::ImageViewType::e2D, format, vk::ComponentMapping(),
            vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1))));
    return views;
}

std::vector<UniqueFramebuffer> createFramebuffers(vk::Device device, vk::RenderPass renderPass,
                                                  const std::vector<UniqueImageView>& views, vk::Extent2D extent)
{
    std::vector<UniqueFramebuffer> framebuffers;
    framebuffers.reserve(views.size());
    for (const UniqueImageView& view : views) {
        const vk::ImageView attachment = view.get();
        framebuffers.push_back(device.createFramebufferUnique(
            vk::FramebufferCreateInfo({}, renderPass, attachment, extent.width, extent.height, 1)));
    }
    return framebuffers;
}

} // namespace

VulkanRenderTarget::VulkanRenderTarget(Props props) : props_(props) {}

VulkanRenderTarget::~VulkanRenderTarget() = default;

// The source keeps no state either: a later predraw on it starts over with the full build
// instead of finding "nothing changed" and leaving it without objects.
VulkanRenderTarget::VulkanRenderTarget(VulkanRenderTarget&& other) noexcept
    : props_(other.props_), stored_(std::exchange(other.stored_, {})),
      pipelineMap_(std::move(other.pipelineMap_)), clearingRenderPass_(std::move(other.clearingRenderPass_)),
      renderPass_(std::move(other.renderPass_)),
      imageViews_(std::move(other.imageViews_)), framebuffers_(std::move(other.framebuffers_))
{
}

VulkanRenderTarget& VulkanRenderTarget::operator=(VulkanRenderTarget&& other) noexcept
{
    if (this == &other)
        return *this;
    // In the destructor's order: what is built on another object goes before it.
    framebuffers_ = std::move(other.framebuffers_);
    imageViews_ = std::move(other.imageViews_);
    renderPass_ = std::move(other.renderPass_);
    clearingRenderPass_ = std::move(other.clearingRenderPass_);
    pipelineMap_ = std::move(other.pipelineMap_);
    other.framebuffers_.clear();
    other.imageViews_.clear();
    props_ = other.props_;
    stored_ = std::exchange(other.stored_, {});
    return *this;
}

vk::RenderPass VulkanRenderTarget::clearingRenderPass(vk::Device device)
{
    // Format and final layout are the target's for its whole life, so one pass serves every
    // later predraw; the load op and the initial layout do not count for compatibility.
    if (!clearingRenderPass_)
        clearingRenderPass_ =
            createRenderPass(device, props_.format, vk::AttachmentLoadOp::eClear, props_.finalLayout);
    return clearingRenderPass_.get();
}

vk::Extent2D VulkanRenderTarget::extent2D() const
{
    return stored_ ? stored_->extent : vk::Extent2D();
}

void VulkanRenderTarget::predraw(VulkanBackend& backend, const State& state)
{
    const bool first = !stored_;
    Rebuild rebuild;
    if (first) {
        rebuild = {true, true, true};
    } else {
        rebuild.renderPass = state.loadOp != stored_->loadOp;
        rebuild.imageViews = !state.imagesUnchanged;
        rebuild.framebuffers = rebuild.renderPass || rebuild.imageViews || state.extent != stored_->extent;
    }
    // The framebuffers follow every other rebuild: none means nothing changed.
    if (!rebuild.framebuffers)
        return;

    const vk::Device device = backend.device();
    // Each new object is made before the one it replaces goes, so a replaced handle is never
    // reused while a frame in flight may still name it.
    Retired retired;
    try {
        if (rebuild.renderPass) {
            UniqueRenderPass renderPass = createRenderPass(device, props_.format, state.loadOp, props_.finalLayout);
            retired.renderPass = std::exchange(renderPass_, std::move(renderPass));
        }
        if (rebuild.imageViews) {
            std::vector<UniqueImageView> views = createImageViews(device, state.images, props_.format);
            retired.imageViews = std::exchange(imageViews_, std::move(views));
        }
        std::vector<UniqueFramebuffer> framebuffers =
            createFramebuffers(device, renderPass_.get(), imageViews_, state.extent);
        retired.framebuffers = std::exchange(framebuffers_, std::move(framebuffers));
        // Last, so that a failed first predraw leaves no map behind.
        if (first)
            pipelineMap_ = std::make_unique<VulkanGraphicsPipelineMap>();
    } catch (...) {
        destroyAfterEarlierWork(backend, retired, false);
        throw;
    }
    stored_ = StoredState{state.extent, state.loadOp, state.imagesUnchanged};
    destroyAfterEarlierWork(backend, retired, true);
}

} // namespace Veyr
