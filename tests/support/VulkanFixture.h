// Plays the application for the Vulkan tests: lavapipe under the validation layer, with a
// messenger of its own that records every error; teardown destroys the device so that the
// layer reports every object a test left on it, and fails the test on any recorded error.
#pragma once

#include "VeyrClient.h"
#include "support/ProgramEnv.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace VeyrTest {

// The manifest of the architecture the tests are built for (cmake/Dependencies.cmake).
constexpr const char* kLavapipeManifest = VEYR_LAVAPIPE_MANIFEST;
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// The lowest memory type among bits that has every flag; throws when there is none.
inline uint32_t findMemoryType(vk::PhysicalDevice physicalDevice, uint32_t bits, vk::MemoryPropertyFlags flags)
{
    const auto props = physicalDevice.getMemoryProperties();
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags)
            return i;
    throw std::runtime_error("test: no memory type");
}

// The error-severity messages of the layer, from every instance a test makes.
class VulkanErrors {
public:
    void add(std::string message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(std::move(message));
    }
    // Hands the recorded errors to a test that provoked them; they then no longer fail it.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(errors_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

inline VKAPI_ATTR VkBool32 VKAPI_CALL recordVulkanError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void* user)
{
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        static_cast<VulkanErrors*>(user)->add(data && data->pMessage ? data->pMessage : "(no message)");
    return VK_FALSE;
}

struct InstanceOptions {
    bool debugReport = false; // enable VK_EXT_debug_report too
};

// An instance with the validation layer and VK_EXT_debug_utils, and a messenger whose entry
// points come from vkGetInstanceProcAddr (never from the library's exported names).
class TestInstance {
public:
    TestInstance(VulkanErrors& errors, InstanceOptions options = {}) : errors_(errors)
    {
        std::vector<const char*> extensions{VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        if (options.debugReport)
            extensions.push_back(VK_EXT_DEBUG_REPORT_EXTENSION_NAME);
        const char* layers[] = {kValidationLayer};
        const vk::ApplicationInfo app("VeyrVulkanTest", 1, nullptr, 0, VK_API_VERSION_1_1);
        // Chained into the creation too, so that creating and destroying the instance is watched.
        const VkDebugUtilsMessengerCreateInfoEXT messengerInfo = messengerCreateInfo();
        vk::InstanceCreateInfo info({}, &app, layers, extensions);
        info.pNext = &messengerInfo;
        instance = vk::createInstance(info);
        create_ = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        destroy_ = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (!create_ || !destroy_ || create_(instance, &messengerInfo, nullptr, &messenger_) != VK_SUCCESS)
            ADD_FAILURE() << "no debug-utils messenger on the test instance";
    }
    ~TestInstance()
    {
        if (messenger_)
            destroy_(instance, messenger_, nullptr);
        instance.destroy();
    }
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

    vk::Instance instance;

private:
    VkDebugUtilsMessengerCreateInfoEXT messengerCreateInfo()
    {
        VkDebugUtilsMessengerCreateInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        info.pfnUserCallback = &recordVulkanError;
        info.pUserData = &errors_;
        return info;
    }

    VulkanErrors& errors_;
    PFN_vkCreateDebugUtilsMessengerEXT create_ = nullptr;
    PFN_vkDestroyDebugUtilsMessengerEXT destroy_ = nullptr;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

struct DeviceOptions {
    bool externalMemoryFd = true; // VK_KHR_external_memory_fd (and what it needs)
};

// A device on the first physical device, family 0, one queue, BC textures enabled.
class TestDevice {
public:
    TestDevice(vk::Instance instance, DeviceOptions options = {})
    {
        physicalDevice = instance.enumeratePhysicalDevices().at(0);
        std::vector<const char*> extensions{VK_KHR_DEDICATED_ALLOCATION_EXTENSION_NAME,
                                            VK_KHR_GET_MEMORY_REQUIREMENTS_2_EXTENSION_NAME};
        if (options.externalMemoryFd) {
            extensions.push_back(VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME);
            extensions.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
        }
        const float priority = 1.0f;
        const vk::DeviceQueueCreateInfo queueInfo({}, 0, 1, &priority);
        vk::PhysicalDeviceFeatures features;
        features.textureCompressionBC = VK_TRUE;
        device = physicalDevice.createDevice(vk::DeviceCreateInfo({}, queueInfo, {}, extensions, &features));
        queue = device.getQueue(0, 0);
    }
    // Waits first, so the layer sees every object a test left and nothing still in use.
    ~TestDevice()
    {
        device.waitIdle();
        device.destroy();
    }
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    vk::PhysicalDevice physicalDevice;
    vk::Device device;
    vk::Queue queue;
};

// A host-set event that a submitted command buffer waits on: the queue stays busy (and the
// fence it was submitted with unsignalled) until release().
class HeldQueue {
public:
    HeldQueue(vk::Device device, vk::Queue queue, vk::Fence fence)
        : device_(device), event_(device.createEventUnique({})),
          pool_(device.createCommandPoolUnique(vk::CommandPoolCreateInfo({}, 0)))
    {
        commandBuffer_ = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool_.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        commandBuffer_->begin(vk::CommandBufferBeginInfo());
        commandBuffer_->waitEvents(event_.get(), vk::PipelineStageFlagBits::eHost,
                                   vk::PipelineStageFlagBits::eAllCommands, {}, {}, {});
        commandBuffer_->end();
        queue.submit(vk::SubmitInfo({}, {}, commandBuffer_.get()), fence);
    }
    ~HeldQueue()
    {
        release();
        device_.waitIdle();
    }
    void release() { device_.setEvent(event_.get()); }

private:
    vk::Device device_;
    vk::UniqueEvent event_;
    vk::UniqueCommandPool pool_;
    vk::UniqueCommandBuffer commandBuffer_;
};

// The application's side of one test: instance, device, the context record and the helpers
// that read results back without going through the library.
namespace VulkanFixtureDetail {

inline bool loaderPinned()
{
    const char* current = std::getenv("VK_ICD_FILENAMES");
    return current && std::string(current) == kLavapipeManifest;
}

// The loader reads the pin at each instance's creation, and lavapipe and the validation layer
// start threads with their first device: so the pin goes in before any test runs and stays.
inline const bool loaderPinSet = programEnvironment("VK_ICD_FILENAMES", kLavapipeManifest);

} // namespace VulkanFixtureDetail

// Checks that the loader is pinned to lavapipe (pinning it when a test that changed the pin
// runs alone) and that the validation layer is installed; a missing part fails the calling test
// (check HasFatalFailure).
inline void pinLavapipeWithValidationLayer()
{
    struct stat st;
    ASSERT_EQ(0, ::stat(kLavapipeManifest, &st))
        << "lavapipe's manifest " << kLavapipeManifest << " is missing: install mesa-vulkan-drivers";
    if (!VulkanFixtureDetail::loaderPinned()) {
        ASSERT_TRUE(setEnv("VK_ICD_FILENAMES", kLavapipeManifest));
    }
    // lavapipe keeps blocks of its first draw in its own globals; the loader unloads it with the
    // instance, and LeakSanitizer then reports them as lost. Loaded for good, it stays.
    static void* const driver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
    bool haveLayer = false;
    for (const auto& layer : vk::enumerateInstanceLayerProperties())
        haveLayer = haveLayer || std::string(layer.layerName.data()) == kValidationLayer;
    ASSERT_TRUE(haveLayer) << kValidationLayer << " is missing: install vulkan-validationlayers";
}

class VulkanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        pinLavapipeWithValidationLayer();
        if (HasFatalFailure())
            return;
        instance_ = std::make_unique<TestInstance>(errors, InstanceOptions{});
        device_ = std::make_unique<TestDevice>(instance_->instance, deviceOptions());
        instance = instance_->instance;
        physicalDevice = device_->physicalDevice;
        device = device_->device;
        queue = device_->queue;
        context.instance = reinterpret_cast<uint64_t>(static_cast<VkInstance>(instance));
        context.physicalDevice = reinterpret_cast<uint64_t>(static_cast<VkPhysicalDevice>(physicalDevice));
        context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(device));
        context.graphicsQueue = context.presentationQueue = context.transferQueue =
            reinterpret_cast<uint64_t>(static_cast<VkQueue>(queue));
        context.graphicsQueueFamily = context.presentationQueueFamily = context.transferQueueFamily = 0;
    }

    void TearDown() override
    {
        device_.reset();
        instance_.reset();
        for (const auto& e : errors.take())
            ADD_FAILURE() << "validation error: " << e;
    }

    virtual DeviceOptions deviceOptions() const { return {}; }

    // A one-off command buffer, submitted and waited for.
    template <class Record>
    void runNow(Record&& record)
    {
        vk::UniqueCommandPool pool = device.createCommandPoolUnique(vk::CommandPoolCreateInfo({}, 0));
        vk::UniqueCommandBuffer cb = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        cb->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        record(cb.get());
        cb->end();
        vk::UniqueFence fence = device.createFenceUnique({});
        queue.submit(vk::SubmitInfo({}, {}, cb.get()), fence.get());
        (void)device.waitForFences(fence.get(), VK_TRUE, UINT64_MAX);
    }

    // A host-visible, coherent buffer with its memory and mapping, owned by the fixture's test.
    struct HostBuffer {
        vk::UniqueBuffer buffer;
        vk::UniqueDeviceMemory memory;
        uint8_t* data = nullptr;
    };
    HostBuffer hostBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage)
    {
        HostBuffer out;
        out.buffer = device.createBufferUnique(vk::BufferCreateInfo({}, size, usage));
        const auto req = device.getBufferMemoryRequirements(out.buffer.get());
        out.memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits,
                                 vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent)));
        device.bindBufferMemory(out.buffer.get(), out.memory.get(), 0);
        out.data = static_cast<uint8_t*>(device.mapMemory(out.memory.get(), 0, VK_WHOLE_SIZE));
        return out;
    }

    uint32_t memoryType(uint32_t bits, vk::MemoryPropertyFlags flags) const
    {
        return findMemoryType(physicalDevice, bits, flags);
    }

    // The bytes of all layers of a 2D image, read from `layout` (the image is left in
    // TRANSFER_SRC_OPTIMAL).
    std::vector<uint8_t> readImage(vk::Image image, vk::ImageLayout layout, uint32_t width, uint32_t height,
                                   uint32_t layers, size_t bytes)
    {
        HostBuffer host = hostBuffer(bytes, vk::BufferUsageFlagBits::eTransferDst);
        runNow([&](vk::CommandBuffer cb) {
            const vk::ImageMemoryBarrier barrier(
                vk::AccessFlagBits::eMemoryWrite, vk::AccessFlagBits::eTransferRead, layout,
                vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
                vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, layers));
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, {},
                               {}, barrier);
            cb.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.buffer.get(),
                                 vk::BufferImageCopy(0, 0, 0,
                                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0,
                                                                                layers),
                                                     {}, vk::Extent3D(width, height, 1)));
        });
        return std::vector<uint8_t>(host.data, host.data + bytes);
    }

    // An RGBA image bound to memory imported from an exported descriptor, that the test can copy
    // from. The descriptor is Vulkan's afterwards.
    struct ImportedImage {
        vk::UniqueImage image;
        vk::UniqueDeviceMemory memory;
    };
    ImportedImage importForCopy(int fd, uint32_t width, uint32_t height)
    {
        ImportedImage out;
        vk::ExternalMemoryImageCreateInfo external(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
        vk::ImageCreateInfo info({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(width, height, 1),
                                 1, 1, vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
                                 vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                                     vk::ImageUsageFlagBits::eColorAttachment);
        info.pNext = &external;
        out.image = device.createImageUnique(info);
        const auto req = device.getImageMemoryRequirements(out.image.get());
        vk::MemoryDedicatedAllocateInfo dedicated(out.image.get());
        vk::ImportMemoryFdInfoKHR import(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd, fd, &dedicated);
        out.memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal), &import));
        device.bindImageMemory(out.image.get(), out.memory.get(), 0);
        return out;
    }

    // The application's texture: an RGBA image filled with pattern(i, seed) at byte i, its view
    // and memory, left in SHADER_READ_ONLY_OPTIMAL, with its record.
    struct AppTexture {
        vk::UniqueImage image;
        vk::UniqueDeviceMemory memory;
        vk::UniqueImageView view;
        Veyr_VulkanTexture record{};
    };
    static uint8_t pattern(size_t i, uint8_t seed = 0) { return static_cast<uint8_t>(i * 7 + 3 + seed); }
    AppTexture appTexture(uint32_t width, uint32_t height, uint8_t seed = 0)
    {
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = pattern(i, seed);
        return appTexture(width, height, pixels);
    }
    // The same with the given RGBA pixels, rows top first.
    AppTexture appTexture(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels)
    {
        AppTexture out;
        out.image = device.createImageUnique(vk::ImageCreateInfo(
            {}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(width, height, 1), 1, 1,
            vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
            vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc |
                vk::ImageUsageFlagBits::eSampled));
        const auto req = device.getImageMemoryRequirements(out.image.get());
        out.memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal)));
        device.bindImageMemory(out.image.get(), out.memory.get(), 0);
        const size_t bytes = size_t(width) * height * 4;
        HostBuffer source = hostBuffer(bytes, vk::BufferUsageFlagBits::eTransferSrc);
        if (pixels.size() != bytes)
            throw std::invalid_argument("test: the pixels do not fill the texture");
        std::copy(pixels.begin(), pixels.end(), source.data);
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        runNow([&](vk::CommandBuffer cb) {
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {},
                               {},
                               vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferWrite,
                                                      vk::ImageLayout::eUndefined,
                                                      vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, out.image.get(), range));
            cb.copyBufferToImage(source.buffer.get(), out.image.get(), vk::ImageLayout::eTransferDstOptimal,
                                 vk::BufferImageCopy(0, 0, 0,
                                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                     {}, vk::Extent3D(width, height, 1)));
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {},
                               {}, {},
                               vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                                                      vk::AccessFlagBits::eShaderRead,
                                                      vk::ImageLayout::eTransferDstOptimal,
                                                      vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, out.image.get(), range));
        });
        out.view = device.createImageViewUnique(vk::ImageViewCreateInfo(
            {}, out.image.get(), vk::ImageViewType::e2D, vk::Format::eR8G8B8A8Unorm, {}, range));
        out.record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        out.record.context = context;
        out.record.deviceMemory = reinterpret_cast<uint64_t>(static_cast<VkDeviceMemory>(out.memory.get()));
        out.record.image = reinterpret_cast<uint64_t>(static_cast<VkImage>(out.image.get()));
        out.record.imageView = reinterpret_cast<uint64_t>(static_cast<VkImageView>(out.view.get()));
        out.record.width = width;
        out.record.height = height;
        return out;
    }

    VulkanErrors errors;
    vk::Instance instance;
    vk::PhysicalDevice physicalDevice;
    vk::Device device;
    vk::Queue queue;
    Veyr_VulkanContext context{};

private:
    std::unique_ptr<TestInstance> instance_;
    std::unique_ptr<TestDevice> device_;
};

// The fixture with one resettable command buffer of family 0 and a fence, for tests that record
// and submit by hand.
class VulkanCommandFixture : public VulkanFixture {
protected:
    void SetUp() override
    {
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        pool = device.createCommandPoolUnique(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
        commandBuffer = std::move(device.allocateCommandBuffersUnique(
            vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
        fence = device.createFenceUnique({});
    }

    // Before the device goes, or the layer reports them as left behind.
    void TearDown() override
    {
        fence.reset();
        commandBuffer.reset();
        pool.reset();
        VulkanFixture::TearDown();
    }

    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer commandBuffer;
    vk::UniqueFence fence;
};

} // namespace VeyrTest
