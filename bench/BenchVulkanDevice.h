// The lavapipe device the Vulkan benchmarks run on, made as an application makes its own (no
// layers, one queue family), a borrowed backend on it, and the colour target of the bare loops
// that draw by hand next to the backend.
#pragma once

#include "common/AppLifecycleManager.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace VeyrBench {

// Lavapipe alone is named, so that every machine measures the same implementation.
struct BenchVulkanDevice {
    explicit BenchVulkanDevice(std::initializer_list<const char*> extensions = {})
    {
        ::setenv("VK_ICD_FILENAMES", VEYR_LAVAPIPE_MANIFEST, 1);
        const vk::ApplicationInfo app("VeyrBench", 1, nullptr, 0, VK_API_VERSION_1_1);
        instance = vk::createInstanceUnique(vk::InstanceCreateInfo({}, &app));
        physicalDevice = instance->enumeratePhysicalDevices().at(0);
        const float priority = 1.0f;
        const vk::DeviceQueueCreateInfo queueInfo({}, 0, 1, &priority);
        const std::vector<const char*> names(extensions);
        device = physicalDevice.createDeviceUnique(vk::DeviceCreateInfo({}, queueInfo, {}, names));
        queue = device->getQueue(0, 0);
    }

    vk::UniqueInstance instance;
    vk::PhysicalDevice physicalDevice;
    vk::UniqueDevice device;
    vk::Queue queue;
};

// The device handed to the library in the record an application submits. The backend goes
// before the device; a derived set-up that made objects on the backend drops them first.
struct BenchBorrowedBackend : BenchVulkanDevice {
    explicit BenchBorrowedBackend(std::initializer_list<const char*> extensions) : BenchVulkanDevice(extensions)
    {
        Veyr_VulkanTexture record{};
        record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        record.context.instance = reinterpret_cast<uint64_t>(static_cast<VkInstance>(instance.get()));
        record.context.physicalDevice = reinterpret_cast<uint64_t>(static_cast<VkPhysicalDevice>(physicalDevice));
        record.context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(device.get()));
        record.context.graphicsQueue = record.context.presentationQueue = record.context.transferQueue =
            reinterpret_cast<uint64_t>(static_cast<VkQueue>(queue));
        backend = std::static_pointer_cast<Veyr::VulkanBackend>(Veyr::makeVulkanBorrowedBackend_Xcb(alm, record.header));
    }
    ~BenchBorrowedBackend()
    {
        backend.reset();
        device->waitIdle();
    }
    BenchBorrowedBackend(const BenchBorrowedBackend&) = delete;
    BenchBorrowedBackend& operator=(const BenchBorrowedBackend&) = delete;

    Veyr::AppLifecycleManager alm{false};
    std::shared_ptr<Veyr::VulkanBackend> backend;
};

// A bare loop's target: an RGBA image, its view, a clearing render pass of that one attachment
// ending in the shader-read layout, and its framebuffer.
struct BenchColourTarget {
    BenchColourTarget(vk::PhysicalDevice physicalDevice, vk::Device device, uint32_t width, uint32_t height,
                      vk::ImageUsageFlags usage)
        : width(width), height(height)
    {
        image = Veyr::Vulkan::createDeviceMappedImage2D(physicalDevice, device, {width, height}, 1,
                                                        vk::Format::eR8G8B8A8Unorm, vk::ImageTiling::eOptimal, usage,
                                                        vk::MemoryPropertyFlagBits::eDeviceLocal,
                                                        Veyr::SharedTextureAccess::None)
                    .toTuple();
        view = device.createImageViewUnique(vk::ImageViewCreateInfo(
            {}, image.second.get(), vk::ImageViewType::e2D, vk::Format::eR8G8B8A8Unorm, {},
            vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1)));
        const vk::AttachmentDescription attachment(
            {}, vk::Format::eR8G8B8A8Unorm, vk::SampleCountFlagBits::e1, vk::AttachmentLoadOp::eClear,
            vk::AttachmentStoreOp::eStore, vk::AttachmentLoadOp::eDontCare, vk::AttachmentStoreOp::eDontCare,
            vk::ImageLayout::eUndefined, vk::ImageLayout::eShaderReadOnlyOptimal);
        const vk::AttachmentReference colour(0, vk::ImageLayout::eColorAttachmentOptimal);
        const vk::SubpassDescription subpass({}, vk::PipelineBindPoint::eGraphics, {}, colour);
        renderPass = device.createRenderPassUnique(vk::RenderPassCreateInfo({}, attachment, subpass));
        framebuffer = device.createFramebufferUnique(
            vk::FramebufferCreateInfo({}, renderPass.get(), view.get(), width, height, 1));
    }

    // Begins recording into cb and the render pass over the whole target, viewport and scissor
    // on all of it.
    void beginFrame(vk::CommandBuffer cb, const std::array<float, 4>& clearColour) const
    {
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eSimultaneousUse));
        const vk::ClearValue clear{vk::ClearColorValue(clearColour)};
        cb.beginRenderPass(vk::RenderPassBeginInfo(renderPass.get(), framebuffer.get(),
                                                   vk::Rect2D({0, 0}, {width, height}), clear),
                           vk::SubpassContents::eInline);
        cb.setViewport(0, vk::Viewport(0.f, 0.f, float(width), float(height), 0.f, 1.f));
        cb.setScissor(0, vk::Rect2D({0, 0}, {width, height}));
    }

    uint32_t width;
    uint32_t height;
    std::pair<Veyr::UniqueDeviceMemory, Veyr::UniqueImage> image;
    vk::UniqueImageView view;
    vk::UniqueRenderPass renderPass;
    vk::UniqueFramebuffer framebuffer;
};

} // namespace VeyrBench
