// One allocation per buffer or image, chosen by the first qualifying memory type.
#include "render/vulkan/VulkanDeviceMapped.h"

#include "common/ThrowStream.h"

namespace Veyr {

// Creates Vulkan buffers and images that each have a memory allocation to themselves, and wraps
// each pair in a move-only owner. Creation runs in a fixed order: make the object, ask for its
// memory requirements, pick a memory type, allocate, bind at offset 0, then hand both handles to
// the owner. The order matters because size and type come from the created object. Unique handles
// hold the intermediate results, so a throw part-way releases what was already made. Images can
// also be set up for sharing through an opaque file descriptor, as decided by the access mode.
VulkanDeviceMappedBuffer::VulkanDeviceMappedBuffer(UniqueDeviceMemory memory, UniqueBuffer buffer)
    : memory_(std::move(memory)), buffer_(std::move(buffer))
{
}

// The old buffer goes before its memory, as in the destructor, so no live buffer is ever
// bound to freed memory.
VulkanDeviceMappedBuffer& VulkanDeviceMappedBuffer::operator=(VulkanDeviceMappedBuffer&& other) noexcept
{
    // Without this test a self-move would destroy the buffer in the reset below.
    if (this != &other) {
        buffer_.reset();
        // Assigning frees the memory held until now, which is why the buffer had to go first.
        memory_ = std::move(other.memory_);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

// Reverse declaration order would also take buffer_ first; the explicit reset keeps that order
// even if the fields are rearranged.
VulkanDeviceMappedBuffer::~VulkanDeviceMappedBuffer() { buffer_.reset(); }

// Ownership passes to the caller, and the destructor here then has nothing to release. A pair
// destroys its second member first, so letting the result go out of scope still drops the buffer
// before the memory.
std::pair<UniqueDeviceMemory, UniqueBuffer> VulkanDeviceMappedBuffer::toTuple()
{
    return {std::move(memory_), std::move(buffer_)};
}

VulkanDeviceMappedImage::VulkanDeviceMappedImage(UniqueDeviceMemory memory, UniqueImage image)
    : memory_(std::move(memory)), image_(std::move(image))
{
}

// Follows the buffer version: the old image is destroyed before the assignment to memory_ frees
// what it was bound to.
VulkanDeviceMappedImage& VulkanDeviceMappedImage::operator=(VulkanDeviceMappedImage&& other) noexcept
{
    if (this != &other) {
        image_.reset();
        memory_ = std::move(other.memory_);
        image_ = std::move(other.image_);
    }
    return *this;
}

VulkanDeviceMappedImage::~VulkanDeviceMappedImage() { image_.reset(); }

// Memory comes first and image second, so a discarded pair releases the image before its memory. A
// caller that splits the two must keep that order itself.
std::pair<UniqueDeviceMemory, UniqueImage> VulkanDeviceMappedImage::toTuple()
{
    return {std::move(memory_), std::move(image_)};
}

namespace Vulkan {

uint32_t findMemoryTypeIndex(const vk::MemoryRequirements& requirements,
                             const vk::PhysicalDeviceMemoryProperties& properties,
                             vk::MemoryPropertyFlags required)
{
    // No preference for an exact match: the driver orders its types by preference already.
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        // Bit i of memoryTypeBits says whether type i is allowed, and the second test is empty
        // when no required flag is missing; extra flags do no harm. With memoryTypeBits 0b1010 and
        // host-visible plus coherent required, a device-local type 1 is passed over and a
        // host-visible, coherent type 3 is returned. The loop bound keeps both the shift and the
        // array index in range.
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (required & ~properties.memoryTypes[i].propertyFlags) == vk::MemoryPropertyFlags())
            return i;
    }
    Details::ThrowStream("VulkanBackend: failed to find suitable memory type");
}

VulkanDeviceMappedBuffer createDeviceMappedBuffer(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                  uint64_t size, vk::BufferUsageFlags usage,
                                                  vk::MemoryPropertyFlags properties)
{
    // Exclusive sharing means that contents written on one queue family need an ownership transfer
    // before another family uses them.
    const vk::BufferCreateInfo bufferInfo({}, size, usage, vk::SharingMode::eExclusive);
    UniqueBuffer buffer = device.createBufferUnique(bufferInfo);
    const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer.get());
    const uint32_t type =
        findMemoryTypeIndex(requirements, physicalDevice.getMemoryProperties(), properties);
    // Allocates requirements.size, not size, since the driver may need more than was asked for.
    // Offset 0 in the bind below meets any alignment.
    UniqueDeviceMemory memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(requirements.size, type));
    device.bindBufferMemory(buffer.get(), memory.get(), 0);
    return {std::move(memory), std::move(buffer)};
}

VulkanDeviceMappedBuffer createStagingBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size)
{
    // Host-coherent memory makes mapped writes visible to the device without explicit flushes. The
    // buffer can serve as a copy source and nothing else.
    return createDeviceMappedBuffer(physicalDevice, device, size, vk::BufferUsageFlagBits::eTransferSrc,
                                    vk::MemoryPropertyFlagBits::eHostVisible |
                                        vk::MemoryPropertyFlagBits::eHostCoherent);
}

VulkanDeviceMappedBuffer createVertexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size)
{
    // Host-visible memory is not asked for, so the contents are meant to arrive by a copy, which
    // needs the eTransferDst usage.
    return createDeviceMappedBuffer(physicalDevice, device, size,
                                    vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eVertexBuffer,
                                    vk::MemoryPropertyFlagBits::eDeviceLocal);
}

VulkanDeviceMappedBuffer createIndexBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size)
{
    return createDeviceMappedBuffer(physicalDevice, device, size,
                                    vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eIndexBuffer,
                                    vk::MemoryPropertyFlagBits::eDeviceLocal);
}

VulkanDeviceMappedBuffer createUniformBuffer(vk::PhysicalDevice physicalDevice, vk::Device device, uint64_t size)
{
    // Lives in host-visible, coherent memory so that it can be written through a mapping, without
    // a staging copy or a flush. It has no transfer usage, so it cannot be a copy target.
    return createDeviceMappedBuffer(physicalDevice, device, size, vk::BufferUsageFlagBits::eUniformBuffer,
                                    vk::MemoryPropertyFlagBits::eHostVisible |
                                        vk::MemoryPropertyFlagBits::eHostCoherent);
}

CreationMode fromAccessMode(SharedTextureAccess access)
{
    // Each enumerator returns, so the throw after the switch is reached just by a value cast from
    // outside the enumeration.
    switch (access) {
    case SharedTextureAccess::None:
        return CreationMode::Default;
    case SharedTextureAccess::Read:
        return CreationMode::Import;
    case SharedTextureAccess::Write:
    case SharedTextureAccess::ReadWrite:
        return CreationMode::Export;
    }
    Details::ThrowStream("VulkanBackend: unknown sharing mode");
}

void fillImageCreateInfo(ImageCreateInfo& out, vk::Extent2D extent, uint32_t layers, vk::Format format,
                         vk::ImageTiling tiling, vk::ImageUsageFlags usage, CreationMode mode)
{
    // Filled in for each mode, but it has an effect only when pNext links to it below.
    out.external = vk::ExternalMemoryImageCreateInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
    // Six layers are the faces of a cube map, sampled through a cube view.
    out.info = vk::ImageCreateInfo(layers == 6 ? vk::ImageCreateFlagBits::eCubeCompatible : vk::ImageCreateFlags(),
                                   vk::ImageType::e2D, format, vk::Extent3D(extent.width, extent.height, 1), 1,
                                   layers, vk::SampleCountFlagBits::e1, tiling, usage, vk::SharingMode::eExclusive,
                                   {}, vk::ImageLayout::eUndefined);
    const bool external = mode == CreationMode::Import || mode == CreationMode::Export;
    // The link points into out itself, so out must neither move nor die before the image is
    // created. Default mode clears it, which also resets a record that is filled again.
    out.info.pNext = external ? &out.external : nullptr;
}

UniqueImage createImage2D(vk::Device device, vk::Extent2D extent, uint32_t layers, vk::Format format,
                          vk::ImageTiling tiling, vk::ImageUsageFlags usage, CreationMode mode)
{
    // A local is enough here: Vulkan reads the pNext chain during the create call and does not
    // keep it.
    ImageCreateInfo create;
    fillImageCreateInfo(create, extent, layers, format, tiling, usage, mode);
    return device.createImageUnique(create.info);
}

VulkanDeviceMappedImage createDeviceMappedImage2D(vk::PhysicalDevice physicalDevice, vk::Device device,
                                                  vk::Extent2D extent, uint32_t layers, vk::Format format,
                                                  vk::ImageTiling tiling, vk::ImageUsageFlags usage,
                                                  vk::MemoryPropertyFlags properties, SharedTextureAccess access)
{
    // Refused before anything is made, so a bad access leaves no object behind.
    const CreationMode mode = fromAccessMode(access);
    UniqueImage image = createImage2D(device, extent, layers, format, tiling, usage, mode);
    const vk::MemoryRequirements requirements = device.getImageMemoryRequirements(image.get());
    // Fails by throwing if no type fits; the image made above is then destroyed by its unique
    // handle.
    const uint32_t type = findMemoryTypeIndex(requirements, physicalDevice.getMemoryProperties(), properties);

    // Builds the chain from its tail: allocate points to exportInfo, which points to dedicated,
    // which names the image. The three are locals that must outlive the allocation call. Without
    // sharing the chain stays unattached and this is a plain allocation.
    vk::MemoryDedicatedAllocateInfo dedicated(image.get(), {});
    vk::ExportMemoryAllocateInfo exportInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd, &dedicated);
    vk::MemoryAllocateInfo allocate(requirements.size, type);
    // Memory another process maps must be the image's alone: it sees the allocation whole.
    if (access != SharedTextureAccess::None)
        allocate.pNext = &exportInfo;
    UniqueDeviceMemory memory = device.allocateMemoryUnique(allocate);
    // Binding comes after the allocation that names this image; a dedicated allocation must be
    // bound to that same image at offset 0.
    device.bindImageMemory(image.get(), memory.get(), 0);
    return {std::move(memory), std::move(image)};
}

} // namespace Vulkan
} // namespace Veyr
