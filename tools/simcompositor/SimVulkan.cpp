// Instance, device and the three transfers of the simulated compositor, on Vulkan-Hpp.
#include "SimVulkan.h"

#include <vulkan/vulkan.hpp>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <stdexcept>
#include <sys/stat.h>

namespace VeyrSim::Compositor {

namespace {

// The manifest of the architecture the program is built for (cmake/Dependencies.cmake).
constexpr const char* lavapipeManifest = VEYR_LAVAPIPE_MANIFEST;
constexpr const char* validationLayer = "VK_LAYER_KHRONOS_validation";

VKAPI_ATTR VkBool32 VKAPI_CALL keepError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

} // namespace

// An image and the imported memory it is bound to, kept together so that they live equally long.
// The handles destroy themselves through the device that made them, so the last shared_ptr to a
// texture has to go before the SimVulkan that imported it.
class ImportedTexture {
public:
    vk::UniqueImage image;
    vk::UniqueDeviceMemory memory;
    uint32_t width = 0;
    uint32_t height = 0;
};

// All Vulkan objects of the device, with one command buffer and one fence that every transfer
// reuses, so only one transfer can run at a time. The validation callback gets a pointer to this
// object, so its address must not change while the instance lives; the unique_ptr in SimVulkan
// sees to that.
struct SimVulkan::State {
    // Declared first and so destroyed last: destroying the instance may still report an error
    // through it.
    std::function<void(const std::string&)> onError;

    vk::UniqueInstance instance;
    // An extension function that the loader does not export, so it is looked up at run time. It
    // and the messenger stay null when validation is off.
    PFN_vkDestroyDebugUtilsMessengerEXT destroyMessenger = nullptr;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    vk::PhysicalDevice physicalDevice;
    vk::UniqueDevice device;
    vk::Queue queue;
    vk::UniqueCommandPool pool;
    vk::UniqueCommandBuffer commands;
    vk::UniqueFence fence;

    // Also runs when the SimVulkan constructor throws half way, so each handle may still be null
    // here. The order matters: the command buffer goes back to its pool before the pool goes, and
    // all of the device's children go before the device.
    ~State()
    {
        // Nothing may be destroyed while the queue could still be using it.
        if (device)
            device->waitIdle();
        fence.reset();
        commands.reset();
        pool.reset();
        device.reset();
        // After the device, so that errors from its destruction are still reported, but before the
        // instance, which is the messenger's parent and is destroyed as a member once this body
        // ends.
        if (messenger)
            destroyMessenger(instance.get(), messenger, nullptr);
    }

    // Finds the first memory type that the resource allows and that has all of `flags`. Bit i of
    // `bits` stands for type i: with bits 6 (binary 110), type 0 is passed over, and type 2 is
    // chosen if type 1 lacks one of the flags.
    uint32_t memoryType(uint32_t bits, vk::MemoryPropertyFlags flags) const
    {
        const auto props = physicalDevice.getMemoryProperties();
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags)
                return i;
        throw std::runtime_error("no suitable memory type");
    }

    // A buffer with its own memory, mapped for as long as the struct lives. There is no unmap call
    // because freeing the memory ends the mapping, so `data` must not be used after that.
    struct HostBuffer {
        vk::UniqueBuffer buffer;
        vk::UniqueDeviceMemory memory;
        uint8_t* data = nullptr;
    };
    HostBuffer hostBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage) const
    {
        HostBuffer out;
        out.buffer = device->createBufferUnique(vk::BufferCreateInfo({}, size, usage));
        const auto req = device->getBufferMemoryRequirements(out.buffer.get());
        // Coherent memory spares the transfers any explicit flush or invalidate of the mapped
        // range. The size comes from the requirements, which may be larger than the size asked
        // for.
        out.memory = device->allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eHostVisible |
                                                         vk::MemoryPropertyFlagBits::eHostCoherent)));
        device->bindBufferMemory(out.buffer.get(), out.memory.get(), 0);
        out.data = static_cast<uint8_t*>(device->mapMemory(out.memory.get(), 0, VK_WHOLE_SIZE));
        return out;
    }

    // Records with `record`, submits and waits: every transfer here is synchronous.
    template <class Record>
    void runNow(Record&& record)
    {
        // Allowed only because the pool was created with eResetCommandBuffer. It also clears
        // whatever a recording that threw left behind.
        commands->reset();
        commands->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        record(commands.get());
        commands->end();
        // The fence is still signalled from the previous transfer; submitting needs it
        // unsignalled, and the wait below would otherwise return at once.
        device->resetFences(fence.get());
        queue.submit(vk::SubmitInfo({}, {}, commands.get()), fence.get());
        // Waiting here lets callers keep their host buffers on the stack: the GPU has finished
        // with them when this returns.
        if (device->waitForFences(fence.get(), VK_TRUE, UINT64_MAX) != vk::Result::eSuccess)
            throw std::runtime_error("waiting for the transfer failed");
    }
};

namespace {

VKAPI_ATTR VkBool32 VKAPI_CALL keepError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user)
{
    // `user` is the State handed over as pUserData, both for the messenger and for the messages
    // around the instance's own creation and destruction.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        auto* state = static_cast<SimVulkan::State*>(user);
        state->onError(data && data->pMessage ? data->pMessage : "(no message)");
    }
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

const vk::ImageSubresourceRange colour(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);

} // namespace

// Only the exact value "1" switches validation on; "true", "0" or an empty value leave it off.
bool validationRequested()
{
    const char* value = std::getenv("VEYR_SIM_VULKAN_VALIDATION");
    return value && std::strcmp(value, "1") == 0;
}

const char* lavapipeManifestPath()
{
    return lavapipeManifest;
}

// Builds the objects from the instance down to the fence, each needing the one before. A throw at
// any step is cleaned up by ~State, because state_ is already a complete member by then.
SimVulkan::SimVulkan(std::function<void(const std::string&)> onError) : state_(std::make_unique<State>())
{
    // Set before the instance is made, since creating it can already call keepError.
    state_->onError = std::move(onError);
    // lavapipe keeps blocks of its first draw in globals that the loader would unload with the
    // instance, for the leak checker to report as lost; loaded for good, they stay reachable.
    static void* const driver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;

    State& s = *state_;
    const bool validate = validationRequested();
    std::vector<const char*> layers;
    std::vector<const char*> extensions;
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
    messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messengerInfo.pfnUserCallback = &keepError;
    messengerInfo.pUserData = &s;
    if (validate) {
        layers.push_back(validationLayer);
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    const vk::ApplicationInfo app("veyr-sim-compositor", 1, nullptr, 0, VK_API_VERSION_1_1);
    vk::InstanceCreateInfo instanceInfo({}, &app, layers, extensions);
    // A messenger can exist only once the instance does. Chaining the same settings here covers
    // errors raised while the instance itself is created or destroyed.
    if (validate)
        instanceInfo.pNext = &messengerInfo;
    s.instance = vk::createInstanceUnique(instanceInfo);
    if (validate) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(s.instance.get(), "vkCreateDebugUtilsMessengerEXT"));
        s.destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(s.instance.get(), "vkDestroyDebugUtilsMessengerEXT"));
        // With validation asked for, going on without a messenger would hide every error, so this
        // is a failure and not a fallback.
        if (!create || !s.destroyMessenger || create(s.instance.get(), &messengerInfo, nullptr, &s.messenger) != VK_SUCCESS)
            throw std::runtime_error("no debug-utils messenger for the validation layer");
    }

    const auto devices = s.instance->enumeratePhysicalDevices();
    if (devices.empty())
        throw std::runtime_error("no Vulkan device");
    // Takes whichever device the loader lists first; the choice is made outside, by the manifest
    // the loader was pointed at.
    s.physicalDevice = devices.front();
    const std::vector<const char*> deviceExtensions{
        VK_KHR_DEDICATED_ALLOCATION_EXTENSION_NAME, VK_KHR_GET_MEMORY_REQUIREMENTS_2_EXTENSION_NAME,
        VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
    const float priority = 1.0f;
    // lavapipe's one family does graphics and transfers.
    const vk::DeviceQueueCreateInfo queueInfo({}, 0, 1, &priority);
    s.device = s.physicalDevice.createDeviceUnique(vk::DeviceCreateInfo({}, queueInfo, {}, deviceExtensions));
    s.queue = s.device->getQueue(0, 0);
    // The pool is for family 0, the same family as the queue; command buffers can only be
    // submitted to a queue of their pool's family.
    s.pool = s.device->createCommandPoolUnique(
        vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
    s.commands = std::move(s.device->allocateCommandBuffersUnique(
        vk::CommandBufferAllocateInfo(s.pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
    s.fence = s.device->createFenceUnique({});
}

SimVulkan::~SimVulkan() = default;

// Checks the descriptor's length, builds an image like the exporter's, compares the size it needs
// and only then imports the memory and binds it. Up to the successful import `memory` still owns
// the descriptor, so a throw on the way closes it.
std::shared_ptr<ImportedTexture> SimVulkan::import(Veyr::FileDescriptor memory, uint32_t width, uint32_t height,
                                                   uint64_t memorySize)
{
    State& s = *state_;
    // lavapipe maps the descriptor as it is: memory shorter than it claims would fault on the
    // first read instead of failing here.
    struct stat st{};
    // Only regular files, which include memfd and shared-memory files, have an st_size that can be
    // compared; for another kind of descriptor the length goes unchecked here.
    if (::fstat(memory.get(), &st) != 0 || (S_ISREG(st.st_mode) && uint64_t(st.st_size) < memorySize))
        throw std::runtime_error("the descriptor holds fewer bytes than the " + std::to_string(memorySize)
                                 + " announced");
    auto out = std::make_shared<ImportedTexture>();
    out->width = width;
    out->height = height;
    // The exporter's image, plus the transfer uses the compositor reads and writes with: the
    // exporter's render texture is never a transfer source itself.
    vk::ExternalMemoryImageCreateInfo external(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
    // Format, extent, tiling and usage all influence the size and memory types the device asks
    // for, so a change here can make the comparison below refuse every texture.
    vk::ImageCreateInfo info({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(width, height, 1), 1,
                             1, vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment |
                                 vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst);
    // Memory of an external handle type may only be bound to an image that was created with that
    // handle type declared.
    info.pNext = &external;
    out->image = s.device->createImageUnique(info);
    const auto req = s.device->getImageMemoryRequirements(out->image.get());
    // Memory of another size is another image's: importing it would let reads run past it.
    if (req.size != memorySize)
        throw std::runtime_error("memory of " + std::to_string(memorySize) + " bytes for an image that needs "
                                 + std::to_string(req.size));
    // Ties the allocation to this one image. It is chained behind the import info, which is itself
    // chained to the allocate info, so all three must stay alive until the allocation returns.
    vk::MemoryDedicatedAllocateInfo dedicated(out->image.get());
    vk::ImportMemoryFdInfoKHR importInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd, memory.get(), &dedicated);
    out->memory = s.device->allocateMemoryUnique(vk::MemoryAllocateInfo(
        req.size, s.memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal), &importInfo));
    // Not earlier, or a failed import would leak the descriptor; not left out, or it would be
    // closed twice.
    memory.release(); // the memory object owns it now
    s.device->bindImageMemory(out->image.get(), out->memory.get(), 0);
    return out;
}

// Copies the image into a mapped buffer on the GPU and returns a copy of that buffer, so the
// result does not depend on the texture afterwards.
std::vector<uint8_t> SimVulkan::read(ImportedTexture& texture)
{
    State& s = *state_;
    // The cast makes the whole product size_t; in 32 bits, 32768 x 32768 x 4 would wrap to 0.
    const size_t bytes = size_t(texture.width) * texture.height * 4;
    State::HostBuffer host = s.hostBuffer(bytes, vk::BufferUsageFlagBits::eTransferDst);
    s.runNow([&](vk::CommandBuffer cb) {
        // This device never tracked the exporter's layout; the memory keeps its texels.
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                           vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferRead, vk::ImageLayout::eUndefined,
                                                  vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED, texture.image.get(), colour));
        // A row length and image height of 0 in the copy mean tightly packed rows, which is why
        // width x height x 4 bytes are enough.
        cb.copyImageToBuffer(texture.image.get(), vk::ImageLayout::eTransferSrcOptimal, host.buffer.get(),
                             vk::BufferImageCopy(0, 0, 0,
                                                 vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                 {}, vk::Extent3D(texture.width, texture.height, 1)));
        // Waiting for the fence does not by itself make the copied bytes visible to the CPU; this
        // barrier does.
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                           vk::MemoryBarrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead), {},
                           {});
    });
    return std::vector<uint8_t>(host.data, host.data + bytes);
}

void SimVulkan::write(ImportedTexture& texture, const std::vector<uint8_t>& pixels)
{
    State& s = *state_;
    const size_t bytes = size_t(texture.width) * texture.height * 4;
    // The size must match exactly: a 2 x 2 texture takes 16 bytes. Fewer would let the memcpy
    // below read past the vector.
    if (pixels.size() != bytes)
        throw std::runtime_error("pixels do not fit the texture");
    State::HostBuffer host = s.hostBuffer(bytes, vk::BufferUsageFlagBits::eTransferSrc);
    std::memcpy(host.data, pixels.data(), bytes);
    s.runNow([&](vk::CommandBuffer cb) {
        // Starting from eUndefined lets the old texels be dropped, which costs nothing here
        // because the copy overwrites the full extent.
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                           vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                                                  vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED, texture.image.get(), colour));
        cb.copyBufferToImage(host.buffer.get(), texture.image.get(), vk::ImageLayout::eTransferDstOptimal,
                             vk::BufferImageCopy(0, 0, 0,
                                                 vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                 {}, vk::Extent3D(texture.width, texture.height, 1)));
        // The layout the client's render texture is sampled in.
        cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {}, {},
                           {},
                           vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                                                  vk::ImageLayout::eTransferDstOptimal,
                                                  vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED, texture.image.get(), colour));
    });
}

} // namespace VeyrSim::Compositor
