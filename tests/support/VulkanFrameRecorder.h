// Draws test frames the way the frame loop draws into a render texture (predraw the target,
// prepare the entities, record one render pass, submit, wait) into images of the test's own, and
// reads each frame back as RGBA bytes.
#pragma once

#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanRenderTarget.h"
#include "support/VulkanFixture.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VeyrTest {

// An RGBA8 image with memory of its own that a render pass draws into, a test copies from and a
// shader may sample.
struct ColourImage {
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
};

inline ColourImage makeColourImage(vk::PhysicalDevice physicalDevice, vk::Device device, uint32_t width,
                                   uint32_t height)
{
    ColourImage out;
    out.image = device.createImageUnique(vk::ImageCreateInfo(
        {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(width, height, 1), 1, 1,
        vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc |
            vk::ImageUsageFlagBits::eSampled));
    const auto req = device.getImageMemoryRequirements(out.image.get());
    out.memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
        req.size, findMemoryType(physicalDevice, req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal)));
    device.bindImageMemory(out.image.get(), out.memory.get(), 0);
    return out;
}

// One render target over nImages RGBA8 images of width x height, left in TRANSFER_SRC_OPTIMAL
// at the end of each frame. Every frame is complete (waited for) when frame() returns, so any
// slot below slotCount may be recorded next. A second recorder on the same backend is a second
// target. Destroy it before the backend's device goes. The images start in TRANSFER_SRC_OPTIMAL, the
// layout a loading render pass expects them in.
class VulkanFrameRecorder {
public:
    // Runs before the render pass begins, where the frame loop prepares its entities:
    // `entity->ensureResources(slotCount, renderPass, pipelines)`.
    using Prepare =
        std::function<void(uint32_t slotCount, vk::RenderPass renderPass, Veyr::VulkanGraphicsPipelineMap& pipelines)>;
    // Runs inside the render pass, viewport and scissor already set to the whole image.
    using Record = std::function<void(vk::CommandBuffer commandBuffer, uint64_t slot)>;

    VulkanFrameRecorder(std::shared_ptr<Veyr::VulkanBackend> backend, uint32_t width, uint32_t height,
                        uint32_t nImages = 1, uint32_t slotCount = 2)
        : backend_(std::move(backend)), width_(width), height_(height), slotCount_(slotCount)
    {
        const vk::Device device = backend_->device();
        for (uint32_t i = 0; i < nImages; ++i) {
            images_.push_back(makeColourImage(backend_->physicalDevice(), device, width, height));
            handles_.push_back(images_.back().image.get());
        }
        replaceTarget();
        pool_ = device.createCommandPoolUnique(vk::CommandPoolCreateInfo(
            vk::CommandPoolCreateFlagBits::eResetCommandBuffer, backend_->queueFamilyIndices().graphicsFamily));
        commandBuffer_ = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool_.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        fence_ = device.createFenceUnique({});
        enterFinalLayout();
        const vk::DeviceSize bytes = vk::DeviceSize(width) * height * 4;
        readback_ = device.createBufferUnique(vk::BufferCreateInfo({}, bytes, vk::BufferUsageFlagBits::eTransferDst));
        const auto req = device.getBufferMemoryRequirements(readback_.get());
        readbackMemory_ = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, findMemoryType(backend_->physicalDevice(), req.memoryTypeBits,
                                     vk::MemoryPropertyFlagBits::eHostVisible |
                                         vk::MemoryPropertyFlagBits::eHostCoherent)));
        device.bindBufferMemory(readback_.get(), readbackMemory_.get(), 0);
        mapped_ = static_cast<const uint8_t*>(device.mapMemory(readbackMemory_.get(), 0, VK_WHOLE_SIZE));
    }
    VulkanFrameRecorder(const VulkanFrameRecorder&) = delete;
    VulkanFrameRecorder& operator=(const VulkanFrameRecorder&) = delete;

    // One frame into image `imageIndex`, returned as width x height RGBA bytes, rows top first.
    // An exception from prepare or record leaves the recorder ready for the next frame.
    std::vector<uint8_t> frame(vk::AttachmentLoadOp loadOp, std::array<float, 4> clearColour,
                               const Prepare& prepare = {}, const Record& record = {}, uint64_t slot = 0,
                               uint32_t imageIndex = 0)
    {
        const vk::Extent2D extent(width_, height_);
        target_->predraw(*backend_, Veyr::VulkanRenderTarget::State{extent, loadOp, true, &handles_});
        if (prepare)
            prepare(slotCount_, target_->renderPass(), *target_->getGraphicsPipelineMap());

        const vk::CommandBuffer cb = commandBuffer_.get();
        try {
            recordFrame(cb, extent, clearColour, record, slot, imageIndex);
        } catch (...) {
            cb.reset();
            throw;
        }
        const vk::Device device = backend_->device();
        device.resetFences(fence_.get());
        backend_->graphicsQueue().submit(vk::SubmitInfo({}, {}, cb), fence_.get());
        (void)device.waitForFences(fence_.get(), VK_TRUE, UINT64_MAX);
        return std::vector<uint8_t>(mapped_, mapped_ + size_t(width_) * height_ * 4);
    }

    // The RGBA bytes of pixel (x, y) of a frame this recorder returned.
    std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& frame, uint32_t x, uint32_t y) const
    {
        std::array<uint8_t, 4> out;
        std::memcpy(out.data(), frame.data() + (size_t(y) * width_ + x) * 4, 4);
        return out;
    }

    // Destroys the target (its render pass, views, framebuffers and pipelines) and starts a new
    // one on the same images; no frame is in flight when this runs.
    void replaceTarget()
    {
        Veyr::VulkanRenderTarget::Props props;
        props.finalLayout = vk::ImageLayout::eTransferSrcOptimal;
        props.format = vk::Format::eR8G8B8A8Unorm;
        props.nImages = uint32_t(handles_.size());
        target_.reset();
        target_ = std::make_unique<Veyr::VulkanRenderTarget>(props);
    }

    Veyr::VulkanRenderTarget& target() { return *target_; }
    vk::RenderPass renderPass() const { return target_->renderPass(); }
    // Null before the first frame.
    Veyr::VulkanGraphicsPipelineMap* getGraphicsPipelineMap() { return target_->getGraphicsPipelineMap(); }
    vk::Image image(size_t index) const { return handles_[index]; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t slotCount() const { return slotCount_; }

private:
    // Fresh images are UNDEFINED; every frame leaves them in TRANSFER_SRC_OPTIMAL.
    void enterFinalLayout()
    {
        const vk::CommandBuffer cb = commandBuffer_.get();
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        for (vk::Image image : handles_)
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eBottomOfPipe, {},
                               {}, {},
                               vk::ImageMemoryBarrier({}, {}, vk::ImageLayout::eUndefined,
                                                      vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, image, range));
        cb.end();
        const vk::Device device = backend_->device();
        device.resetFences(fence_.get());
        backend_->graphicsQueue().submit(vk::SubmitInfo({}, {}, cb), fence_.get());
        (void)device.waitForFences(fence_.get(), VK_TRUE, UINT64_MAX);
    }

    void recordFrame(vk::CommandBuffer cb, vk::Extent2D extent, std::array<float, 4> clearColour,
                     const Record& record, uint64_t slot, uint32_t imageIndex)
    {
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        const vk::ClearValue clear{vk::ClearColorValue(clearColour)};
        cb.beginRenderPass(vk::RenderPassBeginInfo(target_->renderPass(), target_->framebuffer(imageIndex),
                                                   vk::Rect2D({0, 0}, extent), clear),
                           vk::SubpassContents::eInline);
        cb.setViewport(0, vk::Viewport(0.0f, 0.0f, float(width_), float(height_), 0.0f, 1.0f));
        cb.setScissor(0, vk::Rect2D({0, 0}, extent));
        if (record)
            record(cb, slot);
        cb.endRenderPass();
        // The render pass left the image in TRANSFER_SRC_OPTIMAL; its writes are made visible
        // to the copy, and the copy's to the host.
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput, vk::PipelineStageFlagBits::eTransfer,
                           {}, {}, {},
                           vk::ImageMemoryBarrier(vk::AccessFlagBits::eColorAttachmentWrite,
                                                  vk::AccessFlagBits::eTransferRead,
                                                  vk::ImageLayout::eTransferSrcOptimal,
                                                  vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED, handles_[imageIndex], range));
        cb.copyImageToBuffer(handles_[imageIndex], vk::ImageLayout::eTransferSrcOptimal, readback_.get(),
                             vk::BufferImageCopy(0, 0, 0,
                                                 vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                 {}, vk::Extent3D(width_, height_, 1)));
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, {},
                           vk::BufferMemoryBarrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                                   VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, readback_.get(),
                                                   0, VK_WHOLE_SIZE),
                           {});
        cb.end();
    }

    std::shared_ptr<Veyr::VulkanBackend> backend_;
    uint32_t width_;
    uint32_t height_;
    uint32_t slotCount_;
    std::vector<ColourImage> images_;
    std::vector<vk::Image> handles_;
    // After the images: destroyed before them.
    std::unique_ptr<Veyr::VulkanRenderTarget> target_;
    vk::UniqueCommandPool pool_;
    vk::UniqueCommandBuffer commandBuffer_;
    vk::UniqueFence fence_;
    vk::UniqueBuffer readback_;
    vk::UniqueDeviceMemory readbackMemory_;
    const uint8_t* mapped_ = nullptr;
};

} // namespace VeyrTest
