// The backend object: construction, destruction, the fence and the factories it forwards to.
#include "render/vulkan/VulkanBackend.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "render/RenderEnums.h"
#include "render/vulkan/VulkanEntity.h"
#include "render/vulkan/VulkanRenderTexture.h"
#include "render/vulkan/VulkanResetFence.h"
#include "render/vulkan/VulkanShaders.h"
#include "render/vulkan/VulkanTexture.h"

#include <typeinfo>

namespace Veyr {

// Keeps the Vulkan handles that drawing needs and makes fences, textures, entities and buffers
// from them. The handles are either copied from an application's record, or left for later set-up
// with a resource holder that can own the device. Work is recorded in slots of two rings, one for
// graphics and one for transfer, so device_ and families_ must be set before setupCommandBuffers
// runs. Destruction empties the caches, waits for the GPU, then drops the rings and last the
// resources. CleanupAction, apart from that, runs a stored function at most once.
CleanupAction::CleanupAction(std::function<void()> action)
    : action_(action ? std::make_unique<std::function<void()>>(std::move(action)) : nullptr)
{
}

// The action held so far runs before it is replaced, so assigning over a pending cleanup carries
// it out instead of losing it. Self-assignment must do nothing, or it would run an action that is
// still wanted.
CleanupAction& CleanupAction::operator=(CleanupAction&& other) noexcept
{
    if (this != &other) {
        run();
        action_ = std::move(other.action_);
    }
    return *this;
}

void CleanupAction::run() noexcept
{
    // Null after an empty function, an earlier run or a move to another object.
    if (!action_)
        return;
    // Taken out before the call, so a second run, even one made from inside the action, finds
    // nothing left to do.
    const auto action = std::move(action_);
    try {
        (*action)();
    } catch (...) {
        // A destructor cannot pass the failure on.
        Log(LogLevel::Error) << "VulkanBackend: cleanup failed: " << CurrentExceptionMessage();
    }
}

namespace {

// The record stores handles as 64-bit integers, while the C API's instance, device and queue
// handles are pointers, hence the cast through CType. It copies the value and takes no ownership.
template <class Handle>
Handle fromRecord(uint64_t value)
{
    return Handle(reinterpret_cast<typename Handle::CType>(value));
}

template <class Handle>
uint64_t toRecord(Handle handle)
{
    return reinterpret_cast<uint64_t>(static_cast<typename Handle::CType>(handle));
}

template <class Handle>
const void* asPointer(Handle handle)
{
    return reinterpret_cast<const void*>(static_cast<typename Handle::CType>(handle));
}

// A slot of the graphics ring: reset and then signalled by an empty batch behind all work
// submitted to the graphics queue before it (tried once more should the first be refused). The
// fence stays the ring's.
class VulkanFence : public IFence {
public:
    VulkanFence(std::shared_ptr<IRenderingBackend> backend, vk::Device device, vk::Queue queue, vk::Fence fence)
        : IFence(std::move(backend), false), device_(device), fence_(fence)
    {
        // A failed submit throws past submitted(), which tells the guard that the signal is still
        // owed. Without that, a fence already reset could stay unsignalled and block whoever next
        // waits for the slot.
        Vulkan::ResetFence reset(device_, queue, fence_);
        queue.submit(vk::SubmitInfo(), fence_);
        reset.submitted();
    }
    void wait() override
    {
        // The limit is in nanoseconds, about 584 years, so in practice this blocks until the GPU
        // signals the fence or an error throws.
        const vk::Result result = device_.waitForFences(fence_, VK_TRUE, UINT64_MAX);
        (void)result; // success or time-out; every other result has thrown
    }

private:
    vk::Device device_;
    vk::Fence fence_;
};

} // namespace

// The rings and the memory entry point are not set up here, since both need device_. Whether
// resources_ holds a device later tells the destructor if the device is the backend's own.
VulkanBackend::VulkanBackend(AppLifecycleManager& alm, Construction construction)
    : IRenderingBackend(alm, std::move(construction.base)), resources_(std::make_unique<VulkanBackendResources>())
{
}

// The handles stay the application's and must remain valid until the destructor has waited on
// them. resources_ is not filled, which selects the borrowed branch there. families_ is filled by
// position, with transfer before presentation, unlike the order context() writes.
VulkanBackend::VulkanBackend(AppLifecycleManager& alm, const Veyr_VulkanContext& context)
    : IRenderingBackend(alm, IRenderingBackend::Construction{{BackendType::NonHMD, 0}, nullptr}),
      instance_(fromRecord<vk::Instance>(context.instance)),
      physicalDevice_(fromRecord<vk::PhysicalDevice>(context.physicalDevice)),
      device_(fromRecord<vk::Device>(context.device)),
      families_{context.graphicsQueueFamily, context.transferQueueFamily, context.presentationQueueFamily},
      graphicsQueue_(fromRecord<vk::Queue>(context.graphicsQueue)),
      presentationQueue_(fromRecord<vk::Queue>(context.presentationQueue)),
      transferQueue_(fromRecord<vk::Queue>(context.transferQueue))
{
    setupExternalMemoryHandle();
    setupCommandBuffers(3);
}

VulkanBackend::~VulkanBackend()
{
    textureCache_.clear();
    shaderMapCache_.reset();
    // The rings' fences, semaphores and command buffers may still be in use by the GPU. An own
    // device is drained whole; a borrowed one only of the rings' own work, since the
    // application keeps using its queues for other things.
    try {
        // Waiting for the whole device also covers work submitted outside the rings.
        if (resources_ && resources_->device)
            device_.waitIdle();
        else if (device_) {
            graphicsRing_.waitForAll(device_);
            transferRing_.waitForAll(device_);
        }
    } catch (...) {
        Log(LogLevel::Error) << "VulkanBackend: waiting for pending work failed: " << CurrentExceptionMessage();
    }
    // The rings' objects were made from the device, so they must go before resources_, which may
    // own it. This happens even when the wait above failed.
    graphicsRing_ = {};
    transferRing_ = {};
    resources_.reset();
}

// Needs a shared_ptr that already owns the backend, so it cannot be used in a constructor or the
// destructor. The same holds for the factories below that pass shared_from_this().
std::shared_ptr<VulkanBackend> VulkanBackend::sharedVulkan()
{
    return std::static_pointer_cast<VulkanBackend>(shared_from_this());
}

std::unique_ptr<IFence> VulkanBackend::injectGpuFence()
{
    // The slot is taken for its fence alone; its command buffer stays unrecorded.
    const auto slot = graphicsCommandBuffer();
    return std::make_unique<VulkanFence>(shared_from_this(), device_, graphicsQueue_, std::get<1>(slot));
}

std::shared_ptr<ITexture> VulkanBackend::createTexture()
{
    // A null result becomes an error here, unlike createRenderTexture, whose callers must check
    // for null.
    std::shared_ptr<ITexture> texture = VulkanTexture::createEmptyTexture(shared_from_this());
    if (!texture)
        throwNullErr(typeid(std::shared_ptr<ITexture>).name());
    return texture;
}

std::shared_ptr<ITexture> VulkanBackend::createTextureFromPointer(const Veyr_CompositorTexture& texture)
{
    return VulkanTexture::createTextureFromContext(shared_from_this(), texture, &textureCache_);
}

std::shared_ptr<IRenderTexture> VulkanBackend::createRenderTexture(int width, int height, SharedTextureAccess access,
                                                                   const RenderTargetOptions&,
                                                                   const TextureSharingOptions&)
{
    Log(LogLevel::Debug) << "VulkanBackend: createRenderTexture" << ": access mode: " << stringForEnumImpl(access)
                         << ", size: " << int64_t(width) << "x" << int64_t(height);
    // An image past the device's limit is invalid usage, which a driver may answer with a
    // crash at memory binding; such a size (or one that is not positive) makes nothing.
    const uint32_t limit = physicalDevice_.getProperties().limits.maxImageDimension2D;
    // With a limit of 16384, a width of 16384 passes and 16385 gives null. The sign is tested
    // before the conversion to unsigned, where -1 would turn into 4294967295.
    if (width < 1 || height < 1 || uint32_t(width) > limit || uint32_t(height) > limit) {
        Log(LogLevel::Error) << "Unable to create shared render texture: " << int64_t(width) << "x" << int64_t(height)
                             << " is past the device's limit of " << limit;
        return nullptr;
    }
    return VulkanRenderTexture::createVulkanRenderTexture(shared_from_this(), width, height, access);
}

std::shared_ptr<IRenderTexture> VulkanBackend::getSharedRenderTexture(RenderTextureId id, SharedTextureAccess access)
{
    return VulkanRenderTexture::getVulkanRenderTexture(shared_from_this(), std::move(id), access);
}

std::shared_ptr<IEntity> VulkanBackend::createEntity()
{
    // The entity receives a strong reference to the shader map, which keeps the map alive for
    // later entities.
    return std::make_shared<VulkanEntity>(shared_from_this(), getShaderMap());
}

std::shared_ptr<IMesh> VulkanBackend::createMeshFromVertices(std::vector<Vertex> vertices, std::vector<int> indices)
{
    return std::make_shared<VulkanMesh>(shared_from_this(), vertices, indices);
}

// The caller owns the buffer and must destroy it before the device goes.
std::unique_ptr<VulkanVertexBuffer> VulkanBackend::createVertexBuffer(const std::vector<Vertex>& vertices) const
{
    return std::make_unique<VulkanVertexBuffer>(physicalDevice_, device_, vertices);
}

std::unique_ptr<VulkanIndexBuffer> VulkanBackend::createIndexBuffer(const std::vector<int>& indices) const
{
    return std::make_unique<VulkanIndexBuffer>(physicalDevice_, device_, indices);
}

// A command buffer can be submitted only to a queue of the family its pool was made for, so each
// ring gets its own family. Calling this again replaces both rings without waiting here for work
// in flight.
void VulkanBackend::setupCommandBuffers(size_t n)
{
    transferRing_ = VulkanTransferCommandBuffer(device_, families_.transferFamily, n);
    graphicsRing_ = VulkanGraphicsCommandBuffer(device_, families_.graphicsFamily, n);
}

void VulkanBackend::setupExternalMemoryHandle()
{
    Vulkan::loadExternalMemoryEntryPoint(device_);
    // The lookup gives null when the device was created without the extension, so the pointer must
    // be tested before use.
    getMemoryFd_ = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
        vkGetDeviceProcAddr(static_cast<VkDevice>(device_), "vkGetMemoryFdKHR"));
}

std::tuple<vk::CommandBuffer, vk::Fence> VulkanBackend::graphicsCommandBuffer() const
{
    return graphicsRing_.get(device_);
}

// Besides the fence for the CPU, the slot carries a semaphore, which can make a batch on another
// queue wait for the transfer.
std::tuple<vk::CommandBuffer, vk::Fence, vk::Semaphore> VulkanBackend::transferCommandBuffer() const
{
    return transferRing_.get(device_);
}

// The reverse of the record constructor: a backend built from this result uses the same handles
// and families. The record owns nothing and does not keep the device alive.
Veyr_VulkanContext VulkanBackend::context() const
{
    Veyr_VulkanContext out{};
    out.instance = toRecord(instance_);
    out.physicalDevice = toRecord(physicalDevice_);
    out.device = toRecord(device_);
    out.graphicsQueue = toRecord(graphicsQueue_);
    out.presentationQueue = toRecord(presentationQueue_);
    out.transferQueue = toRecord(transferQueue_);
    out.graphicsQueueFamily = families_.graphicsFamily;
    out.presentationQueueFamily = families_.presentationFamily;
    out.transferQueueFamily = families_.transferFamily;
    return out;
}

void VulkanBackend::logDeviceBanner() const
{
    static const char* const stars = "************************************";
    Log(LogLevel::Debug) << stars;
    Log(LogLevel::Debug) << "VulkanBackend: Instance: " << asPointer(instance_);
    Log(LogLevel::Debug) << "VulkanBackend: PhysicaDevcie: " << asPointer(physicalDevice_);
    Log(LogLevel::Debug) << "VulkanBackend: LogicalDevice: " << asPointer(device_);
    Log(LogLevel::Debug) << "VulkanBackend: GraphicsQueue: " << asPointer(graphicsQueue_);
    Log(LogLevel::Debug) << "VulkanBackend: PresentationQueue: " << asPointer(presentationQueue_);
    Log(LogLevel::Debug) << "VulkanBackend: TransferQueue: " << asPointer(transferQueue_);
    Log(LogLevel::Debug) << stars;
}

std::shared_ptr<VulkanShaderMap> VulkanBackend::getShaderMap()
{
    // Only a weak reference here: the map holds the backend, and belongs to the entities.
    if (std::shared_ptr<VulkanShaderMap> map = shaderMapCache_.lock())
        return map;
    // Reached for the first entity and again once every holder of the previous map has gone. Two
    // entities alive together share one map; after both end, a third causes a new one to be built.
    // If creation throws, the cache is left as it was and the next call tries again.
    std::shared_ptr<VulkanShaderMap> map = VulkanShaderMap::create(shared_from_this());
    shaderMapCache_ = map;
    return map;
}

} // namespace Veyr
