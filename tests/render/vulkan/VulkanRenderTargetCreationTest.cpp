// ctest-labels: vulkan
// What a render target asks the device for, and what a failed creation leaves: this executable
// defines the creation entry points of render passes, views and framebuffers that the library's
// static dispatch links against, records the requests and refuses one on demand, forwarding the
// rest to the device (through the validation layer).
#include "render/vulkan/VulkanRenderTarget.h"
#include "support/Thrown.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFrameRecorder.h"

#include <vulkan/vulkan.h>

#include <mutex>
#include <utility>

namespace {

// The pointers in a create info hold only for the duration of the call, so each array is copied
// out. The copied subpasses still carry their own inner pointers, which may be compared with null
// later but must not be followed.
struct RecordedRenderPass {
    std::vector<VkAttachmentDescription> attachments;
    std::vector<VkSubpassDescription> subpasses;
    // The colour references of the subpasses, one after the other in subpass order; with a single
    // subpass the list is simply that subpass's own.
    std::vector<VkAttachmentReference> colourReferences;
    std::vector<VkSubpassDependency> dependencies;
};

// Requests since the test began, and the creations to refuse: a count of further successes
// before one call fails with VK_ERROR_OUT_OF_HOST_MEMORY, -1 for none.
struct Interception {
    // Guards the lists and counters below. The creation hooks take it themselves and it is not
    // recursive, so a test must not hold it while it makes a target create something.
    std::mutex mutex;
    std::vector<RecordedRenderPass> renderPasses;
    std::vector<VkImageViewCreateInfo> views;
    // Shallow copies: counts, sizes and handles stay readable after the call, while pAttachments
    // pointed into the caller's memory and is not to be read.
    std::vector<VkFramebufferCreateInfo> framebuffers;
    int renderPassesBeforeFailure = -1;
    int viewsBeforeFailure = -1;
    int framebuffersBeforeFailure = -1;
};

Interception& interception()
{
    // Built on first use, so the entry points can be called at any time, and shared by them and
    // the tests.
    static Interception state;
    return state;
}

// True when this call is the one to refuse.
bool refuse(int& before)
{
    if (before < 0)
        return false;
    // Refuses once and then disarms itself. From 1, the first call sees 1 and passes, leaving 0;
    // the second sees 0 and is refused, leaving -1; later calls pass.
    return before-- == 0;
}

// Records one request; true when it is the one to refuse.
template <class Request>
bool recordAndRefuse(std::vector<Request> Interception::*requests, int Interception::*beforeFailure,
                     Request request)
{
    Interception& s = interception();
    // Held for the recording and the countdown together, so that the call recorded is the one
    // counted. It is released on return, before the hook forwards to the device. A refused request
    // is recorded too.
    std::lock_guard<std::mutex> lock(s.mutex);
    (s.*requests).push_back(std::move(request));
    return refuse(s.*beforeFailure);
}

// Asks for the device's own function. Calling the entry point by name from a hook would enter the
// hook again without end. The lookup is done at each call, so the pointer belongs to the device
// passed in.
template <class Fn>
Fn nextDeviceFunction(VkDevice device, const char* name)
{
    return reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL vkCreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* info,
                                                  const VkAllocationCallbacks* allocator, VkRenderPass* out)
{
    RecordedRenderPass r;
    r.attachments.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
    r.subpasses.assign(info->pSubpasses, info->pSubpasses + info->subpassCount);
    // Must happen here, while the subpasses' pointers to their colour references are still good.
    for (const VkSubpassDescription& subpass : r.subpasses)
        r.colourReferences.insert(r.colourReferences.end(), subpass.pColorAttachments,
                                  subpass.pColorAttachments + subpass.colorAttachmentCount);
    r.dependencies.assign(info->pDependencies, info->pDependencies + info->dependencyCount);
    // Only the copy is moved into the record; the device below receives the caller's untouched
    // info. A refusal returns before the output handle is written.
    if (recordAndRefuse(&Interception::renderPasses, &Interception::renderPassesBeforeFailure, std::move(r)))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return nextDeviceFunction<PFN_vkCreateRenderPass>(device, "vkCreateRenderPass")(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator, VkImageView* out)
{
    // A plain struct copy is enough, as the test reads only values stored in the struct itself.
    if (recordAndRefuse(&Interception::views, &Interception::viewsBeforeFailure, *info))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return nextDeviceFunction<PFN_vkCreateImageView>(device, "vkCreateImageView")(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* info,
                                                   const VkAllocationCallbacks* allocator, VkFramebuffer* out)
{
    if (recordAndRefuse(&Interception::framebuffers, &Interception::framebuffersBeforeFailure, *info))
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return nextDeviceFunction<PFN_vkCreateFramebuffer>(device, "vkCreateFramebuffer")(device, info, allocator, out);
}

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

using LoadOp = vk::AttachmentLoadOp;

// Gives each test two 8 by 8 colour images and an empty record. A target builds one view and one
// framebuffer per image, so with two a failure can fall between the first and the second.
class VulkanRenderTargetCreationTest : public VeyrTest::VulkanBackendFixture {
protected:
    void SetUp() override
    {
        VulkanBackendFixture::SetUp();
        // A fatal assertion in the base set-up leaves only that function, so without this check
        // the images would be made on a device that may not exist.
        if (HasFatalFailure())
            return;
        for (int i = 0; i < 2; ++i) {
            images.push_back(VeyrTest::makeColourImage(physicalDevice, device, 8, 8));
            list.push_back(images.back().image.get());
        }
        // Drops whatever was requested before the test body, so that the counts there start from
        // zero. The failure counters are not touched; a counter that has fired is back at -1 by
        // itself.
        std::lock_guard<std::mutex> lock(interception().mutex);
        interception().renderPasses.clear();
        interception().views.clear();
        interception().framebuffers.clear();
    }
    // The backend goes before the images its targets were built on, as the images go before
    // the device.
    void TearDown() override
    {
        backend.reset();
        images.clear();
        VulkanBackendFixture::TearDown();
    }

    // Lets the given number of creations of one kind succeed and refuses the one after: 0 refuses
    // the very next call, 1 the second.
    static void failAfter(int Interception::*which, int successes)
    {
        std::lock_guard<std::mutex> lock(interception().mutex);
        interception().*which = successes;
    }

    // Begins the render pass on every framebuffer over the whole extent, under the layer's eye.
    void drawEmptyFrames(VulkanRenderTarget& target)
    {
        // Used only where the render pass clears its attachment; with the other load operations
        // Vulkan ignores it.
        const vk::ClearValue clear{vk::ClearColorValue(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f})};
        for (size_t i = 0; i < target.nImages(); ++i)
            runNow([&](vk::CommandBuffer cb) {
                // Even without draws, beginning and ending the pass performs the load, the store
                // and the layout transitions, so the layer checks that render pass, framebuffer
                // and view still exist and fit together.
                cb.beginRenderPass(vk::RenderPassBeginInfo(target.renderPass(), target.framebuffer(i),
                                                           vk::Rect2D({0, 0}, target.extent2D()), clear),
                                   vk::SubpassContents::eInline);
                cb.endRenderPass();
            });
    }

    static VulkanRenderTarget::Props props(vk::ImageLayout finalLayout)
    {
        VulkanRenderTarget::Props p;
        p.finalLayout = finalLayout;
        p.format = vk::Format::eR8G8B8A8Unorm;
        return p;
    }

    std::vector<VeyrTest::ColourImage> images;
    // Handles only, in the order of the images that own them. Targets are given its address, and
    // the view checks rely on view i belonging to entry i.
    std::vector<vk::Image> list;
};

TEST_F(VulkanRenderTargetCreationTest, RenderPassViewsAndFramebuffersAreDescribedExactly)
{
    struct Case {
        const char* name;
        VkImageLayout finalLayout;
        LoadOp loadOp;
    };
    // The loading case ends in another layout than the other two, so an initial layout fixed to
    // shader read would be noticed.
    const Case cases[] = {
        {"shader read, clear", VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, LoadOp::eClear},
        {"transfer source, load", VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, LoadOp::eLoad},
        {"shader read, don't care", VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, LoadOp::eDontCare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the lock before predraw, whose creation calls take the same
            // mutex on this thread and would otherwise deadlock.
            std::lock_guard<std::mutex> lock(interception().mutex);
            interception().renderPasses.clear();
            interception().views.clear();
            interception().framebuffers.clear();
        }
        VulkanRenderTarget target(props(vk::ImageLayout(c.finalLayout)));
        // The extent of 8 by 6 is neither square nor the size of the images, so swapped sides or a
        // size taken from the image would show in the framebuffers.
        target.predraw(*backend, {vk::Extent2D(8, 6), c.loadOp, true, &list});

        // Held to the end of the iteration, so nothing below may create a render pass, view or
        // framebuffer.
        std::lock_guard<std::mutex> lock(interception().mutex);
        const Interception& s = interception();
        ASSERT_EQ(s.renderPasses.size(), 1u);
        const RecordedRenderPass& rp = s.renderPasses[0];
        ASSERT_EQ(rp.attachments.size(), 1u);
        const VkAttachmentDescription& a = rp.attachments[0];
        EXPECT_EQ(a.flags, 0u);
        EXPECT_EQ(a.format, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(a.samples, VK_SAMPLE_COUNT_1_BIT);
        EXPECT_EQ(a.loadOp, VkAttachmentLoadOp(c.loadOp));
        EXPECT_EQ(a.storeOp, VK_ATTACHMENT_STORE_OP_STORE);
        EXPECT_EQ(a.stencilLoadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
        EXPECT_EQ(a.stencilStoreOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
        // Loading starts from the layout the frames leave the images in; the others discard.
        EXPECT_EQ(a.initialLayout,
                  VkAttachmentLoadOp(c.loadOp) == VK_ATTACHMENT_LOAD_OP_LOAD ? c.finalLayout : VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(a.finalLayout, c.finalLayout);

        ASSERT_EQ(rp.subpasses.size(), 1u);
        const VkSubpassDescription& sp = rp.subpasses[0];
        EXPECT_EQ(sp.pipelineBindPoint, VK_PIPELINE_BIND_POINT_GRAPHICS);
        EXPECT_EQ(sp.inputAttachmentCount, 0u);
        // The arrays behind these pointers are gone by now; that they are null is all that can be
        // checked.
        EXPECT_EQ(sp.pResolveAttachments, nullptr);
        EXPECT_EQ(sp.pDepthStencilAttachment, nullptr);
        EXPECT_EQ(sp.preserveAttachmentCount, 0u);
        ASSERT_EQ(rp.colourReferences.size(), 1u);
        EXPECT_EQ(rp.colourReferences[0].attachment, 0u);
        EXPECT_EQ(rp.colourReferences[0].layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);

        ASSERT_EQ(rp.dependencies.size(), 2u);
        // The second hands the colour writes on to a later pass's fragment shaders.
        const VkSubpassDependency& out = rp.dependencies[1];
        EXPECT_EQ(out.srcSubpass, 0u);
        EXPECT_EQ(out.dstSubpass, VK_SUBPASS_EXTERNAL);
        EXPECT_EQ(out.srcStageMask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
        EXPECT_EQ(out.dstStageMask, VkPipelineStageFlags(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
        EXPECT_EQ(out.srcAccessMask, VkAccessFlags(VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT));
        EXPECT_EQ(out.dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
        const VkSubpassDependency& d = rp.dependencies[0];
        EXPECT_EQ(d.srcSubpass, VK_SUBPASS_EXTERNAL);
        EXPECT_EQ(d.dstSubpass, 0u);
        EXPECT_EQ(d.srcStageMask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
        EXPECT_EQ(d.dstStageMask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
        // An empty source access makes this an ordering only: the pass's colour accesses wait for
        // earlier colour output, with no earlier writes made available.
        EXPECT_EQ(d.srcAccessMask, 0u);
        EXPECT_EQ(d.dstAccessMask,
                  VkAccessFlags(VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT));
        EXPECT_EQ(d.dependencyFlags, 0u);

        ASSERT_EQ(s.views.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const VkImageViewCreateInfo& v = s.views[i];
            EXPECT_EQ(v.image, VkImage(list[i]));
            EXPECT_EQ(v.viewType, VK_IMAGE_VIEW_TYPE_2D);
            EXPECT_EQ(v.format, VK_FORMAT_R8G8B8A8_UNORM);
            for (VkComponentSwizzle swizzle : {v.components.r, v.components.g, v.components.b, v.components.a})
                EXPECT_EQ(swizzle, VK_COMPONENT_SWIZZLE_IDENTITY);
            EXPECT_EQ(v.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
            EXPECT_EQ(v.subresourceRange.baseMipLevel, 0u);
            EXPECT_EQ(v.subresourceRange.levelCount, 1u);
            EXPECT_EQ(v.subresourceRange.baseArrayLayer, 0u);
            EXPECT_EQ(v.subresourceRange.layerCount, 1u);
        }
        ASSERT_EQ(s.framebuffers.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const VkFramebufferCreateInfo& f = s.framebuffers[i];
            // Ties each framebuffer to the render pass the target hands out, not merely to some
            // render pass that was created.
            EXPECT_EQ(f.renderPass, VkRenderPass(target.renderPass()));
            EXPECT_EQ(f.attachmentCount, 1u);
            EXPECT_EQ(f.width, 8u);
            EXPECT_EQ(f.height, 6u);
            EXPECT_EQ(f.layers, 1u);
        }
    }
}

TEST_F(VulkanRenderTargetCreationTest, FailedFirstPredrawLeavesNoStateOrMapAndTheNextBuildsAll)
{
    VulkanRenderTarget target(props(vk::ImageLayout::eShaderReadOnlyOptimal));
    // The first view succeeds and the second is refused, so the failure comes with one view
    // already made. The counter is then spent, and the second predraw below runs without
    // interference.
    failAfter(&Interception::viewsBeforeFailure, 1);
    EXPECT_EQ(thrownText([&] { target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &list}); })
                  .rfind("vk::Device::createImageViewUnique", 0),
              0u);
    // The render pass made before the failing step stays; the view made by it is gone (the
    // layer reports anything left on the device).
    const vk::RenderPass kept = target.renderPass();
    EXPECT_TRUE(kept);
    // The image count and the pipeline map appear only after a predraw that went through to its
    // end.
    EXPECT_EQ(target.nImages(), 0u);
    EXPECT_EQ(target.getGraphicsPipelineMap(), nullptr);

    target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &list});
    // With no state stored there is nothing to compare against, so the render pass is built again
    // even though the load operation is the same.
    EXPECT_NE(target.renderPass(), kept);
    EXPECT_EQ(target.nImages(), 2u);
    EXPECT_NE(target.getGraphicsPipelineMap(), nullptr);
    drawEmptyFrames(target);
}

TEST_F(VulkanRenderTargetCreationTest, FailedStepKeepsItsOldObjectsAndTheStateSoTheNextPredrawRepeats)
{
    struct Case {
        const char* name;
        int Interception::*failing;
        LoadOp loadOp;
        vk::Extent2D extent;
        bool newRenderPassStays;
    };
    // Each target starts with clear at 8 by 8. Don't care forces a new render pass, which is
    // refused in the first row and succeeds before the refused view in the second. The third keeps
    // clear, so the render pass remains, and changes only the height; its first framebuffer
    // succeeds and its second is refused.
    const Case cases[] = {
        {"render pass", &Interception::renderPassesBeforeFailure, LoadOp::eDontCare, {8, 8}, false},
        {"views after a new render pass", &Interception::viewsBeforeFailure, LoadOp::eDontCare, {8, 8}, true},
        {"second framebuffer", &Interception::framebuffersBeforeFailure, LoadOp::eClear, {8, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanRenderTarget target(props(vk::ImageLayout::eShaderReadOnlyOptimal));
        target.predraw(*backend, {vk::Extent2D(8, 8), LoadOp::eClear, true, &list});
        const vk::RenderPass renderPass = target.renderPass();
        // Plain handles for comparison; the target keeps ownership and may destroy the objects
        // behind them.
        const std::vector<vk::ImageView> views{target.imageView(0), target.imageView(1)};
        const std::vector<vk::Framebuffer> framebuffers{target.framebuffer(0), target.framebuffer(1)};
        VulkanGraphicsPipelineMap* map = target.getGraphicsPipelineMap();

        // New images are announced too, so every step has work.
        failAfter(c.failing, c.failing == &Interception::framebuffersBeforeFailure ? 1 : 0);
        // The failing function differs from row to row, so only the common prefix is checked.
        // Finding it at position 0 means the text starts with it, which also rules out that
        // nothing was thrown.
        EXPECT_EQ(thrownText([&] { target.predraw(*backend, {c.extent, c.loadOp, false, &list}); }).rfind("vk::", 0),
                  0u);
        EXPECT_EQ(target.renderPass() != renderPass, c.newRenderPassStays);
        // When a framebuffer fails, the step that makes the views has already completed, so the
        // old views are not expected there.
        if (c.failing != &Interception::framebuffersBeforeFailure) {
            EXPECT_EQ(target.imageView(0), views[0]);
            EXPECT_EQ(target.imageView(1), views[1]);
        }
        // Holds in the third row too: the new framebuffer 0 was created, but the old pair is
        // replaced only when both new ones exist.
        EXPECT_EQ(target.framebuffer(0), framebuffers[0]);
        EXPECT_EQ(target.framebuffer(1), framebuffers[1]);
        EXPECT_EQ(target.extent2D(), vk::Extent2D(8, 8)) << "the stored state stays";
        EXPECT_EQ(target.getGraphicsPipelineMap(), map);

        // The stored state was not updated, so the same state does the work again.
        target.predraw(*backend, {c.extent, c.loadOp, false, &list});
        EXPECT_NE(target.imageView(0), views[0]);
        EXPECT_NE(target.framebuffer(0), framebuffers[0]);
        // The original render pass is replaced only where the load operation differs from the
        // first predraw's clear, which leaves the third row with the one it had.
        EXPECT_EQ(target.renderPass() != renderPass, c.loadOp != LoadOp::eClear);
        EXPECT_EQ(target.extent2D(), c.extent);
        // The map is the same object through the failure and the rebuild, so a pointer taken
        // earlier from a living target still holds.
        EXPECT_EQ(target.getGraphicsPipelineMap(), map);
        drawEmptyFrames(target);
    }
}

} // namespace
