// The four kinds of Vulkan texture, their images and views, loading, export and the wrap cache.
#include "render/vulkan/VulkanTexture.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/RenderEnums.h"
#include "render/TextureRef.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanExts.h"
#include "render/vulkan/VulkanImageImport.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace Veyr {

namespace {

// Creates, wraps, imports, exports and fills the GPU images behind a texture object. Two sets of
// handles run through it: owned_ frees what this object made or imported, while resources_ holds
// the raw handles that are reported to others, and a wrapped texture has only the latter. Loading
// converts the pixels to a supported format, makes the image with its staging buffer, then the
// view, and hands tightly packed bytes to the upload. The image must exist before its view,
// because the view is created from owned_.image. For sharing, the raw handles travel as 64-bit
// numbers in a record that createTextureFromContext can turn back into a texture.
VulkanBackend& vulkanBackend(const std::shared_ptr<IRenderingBackend>& backend)
{
    // Every texture of this file is made by a VulkanBackend, which passes itself.
    return static_cast<VulkanBackend&>(*backend);
}

// Indexed by ImageFormat; only Gray8, BGRA32 and DXT1 are reached, the others are converted.
constexpr vk::Format kVulkanFormats[] = {vk::Format::eR8Unorm,       vk::Format::eR8G8B8Unorm,
                                         vk::Format::eB8G8R8Unorm,   vk::Format::eR8G8B8A8Unorm,
                                         vk::Format::eB8G8R8A8Unorm, vk::Format::eBc1RgbaUnormBlock};

// Indexed by access - 1 (Read, Write, ReadWrite).
constexpr uint32_t kImportUsage[] = {0x94, 0x10, 0x14};

// Refuses a layer count or shape that is neither a plane nor a cube.
void checkPlaneOrCube(const Image& image)
{
    // One layer is a plane of any proportions; six layers are the faces of a cube, whose sides
    // must be equal because Vulkan requires square cube images.
    const uint64_t layers = image.numLayers();
    if (layers == 1)
        return;
    if (layers == 6) {
        const ImageSize size = image.getSize(0);
        if (size.width != size.height)
            Details::ThrowStream("Cube maps must be square");
        return;
    }
    Details::ThrowStream("Invalid number of layers for a texture ") << layers;
}

// Vulkan handles are pointers on 64-bit platforms, so the cast keeps every bit and a null handle
// becomes 0. fromRecord is the inverse.
template <class Handle>
uint64_t toRecord(Handle handle)
{
    return reinterpret_cast<uint64_t>(static_cast<typename Handle::CType>(handle));
}

// A 0 in the record comes back as a null handle, which isValid() then reports as an unusable
// texture.
template <class Handle>
Handle fromRecord(uint64_t value)
{
    return Handle(reinterpret_cast<typename Handle::CType>(value));
}

} // namespace

// Vulkan wants a view destroyed before its image, and the image should go before the memory bound
// to it. The resets spell out that order so it does not depend on how the members are declared.
VulkanTexture::VulkanUniqueTexture::~VulkanUniqueTexture()
{
    stagingBuffer.reset();
    imageView.reset();
    image.reset();
    memory.reset();
}

// Starts with size 0 by 0 and no image; the first loadImpl finds owned_.image null and creates
// everything.
VulkanTexture::VulkanTexture(std::shared_ptr<IRenderingBackend> backend)
    : Texture(std::move(backend), {0, 0}), sharedAccess_(SharedTextureAccess::None)
{
}

// Only records the size and access; the image comes from the initTexture call in
// createExportableTexture.
VulkanTexture::VulkanTexture(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, SharedTextureAccess access)
    : Texture(std::move(backend), size), sharedAccess_(access)
{
}

// The access argument only selects the image usage in importTexture; sharedAccess_ is Read
// whatever was passed.
VulkanTexture::VulkanTexture(std::shared_ptr<IRenderingBackend> backend, FileDescriptor fd, glm::ivec2 size,
                             SharedTextureAccess access, uint64_t exportedSize)
    : Texture(std::move(backend), size), sharedAccess_(SharedTextureAccess::Read)
{
    // The descriptor is closed by its owner on every path that did not hand it to Vulkan.
    importTexture(std::move(fd), uint32_t(size.x), uint32_t(size.y), access, exportedSize);
}

// Fills resources_ and leaves owned_ empty, so destroying this texture frees none of the handles.
// Whoever made them must keep them alive for as long as the wrapper is used.
VulkanTexture::VulkanTexture(std::shared_ptr<IRenderingBackend> backend, const Veyr_VulkanTexture& record)
    : Texture(std::move(backend), {int(record.width), int(record.height)}),
      sharedAccess_(SharedTextureAccess::Read),
      resources_{fromRecord<vk::DeviceMemory>(record.deviceMemory), fromRecord<vk::Image>(record.image),
                 fromRecord<vk::ImageView>(record.imageView)}
{
}

VulkanTexture::~VulkanTexture() = default;

std::shared_ptr<VulkanTexture> VulkanTexture::createEmptyTexture(std::shared_ptr<IRenderingBackend> backend)
{
    return std::make_shared<VulkanTexture>(std::move(backend));
}

std::shared_ptr<VulkanTexture> VulkanTexture::createExportableTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                      glm::ivec2 size, SharedTextureAccess access)
{
    auto texture = std::make_shared<VulkanTexture>(std::move(backend), size, access);
    texture->initTexture(size);
    return texture;
}

std::shared_ptr<VulkanTexture> VulkanTexture::createImportedTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                    FileDescriptor fd, glm::ivec2 size,
                                                                    SharedTextureAccess access, uint64_t exportedSize)
{
    return std::make_shared<VulkanTexture>(std::move(backend), std::move(fd), size, access, exportedSize);
}

// Returns the same object for the same record as long as somebody still holds it. The cache keeps
// weak references only, and expired ones are dropped while searching; a hit ends the search early,
// so later expired entries stay until another call reaches them. Without a cache each call makes a
// new wrapper.
std::shared_ptr<VulkanTexture> VulkanTexture::createTextureFromContext(std::shared_ptr<IRenderingBackend> backend,
                                                                       const Veyr_CompositorTexture& texture,
                                                                       Cache* cache)
{
    // The tag must be checked before the cast below, which reads the generic record as the larger
    // Vulkan one.
    if (texture.graphicsAPI != Veyr_GraphicsAPI_Vulkan)
        Details::throwInvalidTextureCast(Veyr_GraphicsAPI_Vulkan, texture.graphicsAPI);
    const auto& record = reinterpret_cast<const Veyr_VulkanTexture&>(texture);
    if (cache) {
        for (auto it = cache->begin(); it != cache->end();) {
            const std::shared_ptr<VulkanTexture> cached = it->lock();
            if (!cached) {
                // erase already yields the following entry, so the loop must not advance again.
                it = cache->erase(it);
                continue;
            }
            const VulkanTextureResources& r = cached->resources_;
            // All three handles and the size have to agree; the same image seen through a
            // different view counts as a different texture.
            if (toRecord(r.image) == record.image && toRecord(r.imageView) == record.imageView &&
                toRecord(r.deviceMemory) == record.deviceMemory &&
                cached->size() == glm::ivec2(int(record.width), int(record.height)))
                return cached;
            ++it;
        }
    }
    auto wrapped = std::make_shared<VulkanTexture>(std::move(backend), record);
    if (cache)
        cache->push_back(wrapped);
    return wrapped;
}

void VulkanTexture::initTexture(glm::ivec2 size)
{
    // The image is made first because the view is created from it. It holds no picture yet and can
    // be both rendered to and sampled.
    setupTextureImage(size, 1, vk::Format::eR8G8B8A8Unorm,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment);
    setupTextureImageView(1, vk::Format::eR8G8B8A8Unorm);
}

void VulkanTexture::importTexture(FileDescriptor fd, uint32_t width, uint32_t height, SharedTextureAccess access,
                                  uint64_t exportedSize)
{
    // This test also guards the table lookup: Read, Write and ReadWrite are 1 to 3, and the table
    // has just three entries. Write, for example, gives index 1 and usage 0x10.
    if (access != SharedTextureAccess::Read && access != SharedTextureAccess::Write &&
        access != SharedTextureAccess::ReadWrite)
        Details::ThrowStream("VulkanTexture: cannot import texture with sharing mode: ") << stringForEnumImpl(access);
    const vk::ImageUsageFlags usage(kImportUsage[uint32_t(access) - 1]);
    VulkanBackend& backend = vulkanBackend(this->backend());
    auto [memory, image] =
        Vulkan::importImage(backend.physicalDevice(), backend.device(), backend.queueFamilyIndices().graphicsFamily,
                            backend.graphicsQueue(), backend.graphicsCommandBuffer(), {width, height}, usage,
                            exportedSize, std::move(fd));
    // The unique handles take ownership first, then resources_ copies their raw values, which
    // keeps the two sets equal as isValid() demands. No staging buffer is made on this path.
    owned_.image = std::move(image);
    owned_.memory = std::move(memory);
    resources_.deviceMemory = owned_.memory.get();
    resources_.image = owned_.image.get();
    setupTextureImageView(1, vk::Format::eR8G8B8A8Unorm);
}

// Replaces the image, its memory and the staging buffer. Callers must follow with
// setupTextureImageView, since an existing view belongs to the image released here.
void VulkanTexture::setupTextureImage(glm::ivec2 size, uint32_t layers, vk::Format format, vk::ImageUsageFlags usage)
{
    try {
        // The old image goes before the new one is allocated, so the two never occupy device
        // memory together. The device must have finished using it by now.
        owned_.image.reset();
        owned_.memory.reset();
        // What was just released must not be named any more: the texture is not valid until a
        // set-up succeeds.
        resources_.image = nullptr;
        resources_.deviceMemory = nullptr;
        VulkanBackend& backend = vulkanBackend(this->backend());
        auto [memory, image] =
            Vulkan::createDeviceMappedImage2D(backend.physicalDevice(), backend.device(),
                                              vk::Extent2D(uint32_t(size.x), uint32_t(size.y)), layers, format,
                                              vk::ImageTiling::eOptimal, usage,
                                              vk::MemoryPropertyFlagBits::eDeviceLocal, sharedAccess_)
                .toTuple();
        owned_.image = std::move(image);
        owned_.memory = std::move(memory);
        resources_.deviceMemory = owned_.memory.get();
        resources_.image = owned_.image.get();
        // In 64 bits: a 32-bit product wraps for texel data of 512 MiB and more.
        const uint64_t bytes = layers * textureLayerBytes(format, size);
        // The buffer has room for all layers at once: a cube of 256 by 256 BGRA faces needs 6 *
        // 262144 = 1572864 bytes.
        owned_.stagingBuffer = std::make_unique<VulkanDeviceMappedBuffer>(
            Vulkan::createStagingBuffer(backend.physicalDevice(), backend.device(), bytes));
        staging_ = owned_.stagingBuffer.get();
        stagingSize_ = bytes;
    } catch (...) {
        // A half-made set-up leaves no image: the view still names the one released above.
        owned_.image.reset();
        owned_.memory.reset();
        resources_.image = nullptr;
        resources_.deviceMemory = nullptr;
        // The text of the current exception is only available inside the handler, so the prefix is
        // added here and the original exception type is not kept.
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
}

void VulkanTexture::setupTextureImageView(uint32_t layers, vk::Format format)
{
    try {
        VulkanBackend& backend = vulkanBackend(this->backend());
        // Six layers become one cube view and anything else a 2D view; checkPlaneOrCube has
        // already refused other counts for loaded pictures.
        owned_.imageView = createTextureImageView(backend.device(), owned_.image.get(), layers,
                                                  layers == 6 ? vk::ImageViewType::eCube : vk::ImageViewType::e2D,
                                                  format);
        resources_.imageView = owned_.imageView.get();
    } catch (...) {
        Details::ThrowStream("VulkanBackend: ") << CurrentExceptionMessage();
    }
}

// Uploads level 0 only and returns its size. Without the changed flag an existing image and view
// are reused as they are, so the caller must set it whenever size, layer count or format differ
// from the previous load.
glm::ivec2 VulkanTexture::loadImpl(Image& image, bool, bool changed)
{
    const uint32_t formatNumber = uint32_t(image.format());
    // The number later indexes kVulkanFormats, which has six entries, 0 to 5.
    if (formatNumber > 5)
        Details::ThrowStream("VulkanBackend: this image format cannot be converted to RGBA: ") << formatNumber;
    Image converted;
    const Image* source = &image;
    // These three layouts are brought to BGRA32, so the upload deals with one colour layout. The
    // converted picture is declared outside this block because source points to it until the end.
    if (image.format() == ImageFormat::RGB24 || image.format() == ImageFormat::BGR24 ||
        image.format() == ImageFormat::RGBA32) {
        converted = image.convertToFormat(ImageFormat::BGRA32);
        source = &converted;
    }
    const ImageSize level0 = source->getSize(0);
    const glm::ivec2 size(int(level0.width), int(level0.height));
    const uint32_t layers = uint32_t(source->numLayers());
    const vk::Format format = kVulkanFormats[uint32_t(source->format())];
    // Checked before any Vulkan object is touched, so a refused picture leaves the present image
    // in place.
    checkPlaneOrCube(*source);
    // The staging copy takes compact rows (whole blocks of a compressed format), layer after
    // layer; a picture with padded rows, cut from a larger one, or of several layers is packed
    // first.
    const uint64_t layerBytes = textureLayerBytes(format, size);
    // For a compressed picture a row is a row of blocks: DXT1 at 64 by 32 has 8 rows of 16 blocks,
    // 128 bytes each, 1024 bytes in all.
    const uint64_t rowBytes = source->bytesUsedPerRow(0);
    const uint64_t rows = source->rowCount(0);
    if (!owned_.image || changed)
        setupTextureImage(size, layers, format,
                          vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled);
    if (!owned_.imageView || changed)
        setupTextureImageView(layers, format);
    const uint64_t stride = source->bytesPerRow(0);
    // A single layer without padding can be passed on directly. A BGRA picture 100 pixels wide
    // uses 400 bytes per row; with a stride of 512 it takes the packing branch.
    if (layers == 1 && stride == rowBytes) {
        uploadTextureData(source->getData(0, 0), layerBytes, size, layers, format);
    } else {
        std::vector<uint8_t> packed(layers * layerBytes, 0);
        for (uint32_t layer = 0; layer < layers; ++layer) {
            const uint8_t* from = source->getData(layer, 0);
            // Layers lie back to back, so layer 2 starts at 2 * layerBytes. Reading advances by
            // the stride and writing by the used bytes, which drops the padding.
            uint8_t* to = packed.data() + layer * layerBytes;
            for (uint64_t row = 0; row < rows; ++row)
                std::memcpy(to + row * rowBytes, from + row * stride, rowBytes);
        }
        uploadTextureData(packed.data(), packed.size(), size, layers, format);
    }
    return size;
}

bool VulkanTexture::isValid() const
{
    // All three handles are required, whether owned or borrowed.
    if (!resources_.deviceMemory || !resources_.image || !resources_.imageView)
        return false;
    // An owned handle must be the one being reported. Wrapped textures own nothing, so for them
    // these comparisons pass and the test above decides.
    return (!owned_.memory || owned_.memory.get() == resources_.deviceMemory) &&
           (!owned_.image || owned_.image.get() == resources_.image) &&
           (!owned_.imageView || owned_.imageView.get() == resources_.imageView);
}

std::unique_ptr<TextureRef> VulkanTexture::textureAddress()
{
    // Callers get null rather than a reference to a record with missing or mismatched handles.
    if (!isValid())
        return nullptr;
    Veyr_VulkanTexture record = vulkanTexture();
    return TextureRef::make(*this, record);
}

Veyr_VulkanTexture VulkanTexture::vulkanTexture() const
{
    // Zero-initialised, then tagged with the API that createTextureFromContext checks. Missing
    // handles are written as 0; validity is not tested here.
    Veyr_VulkanTexture out{};
    out.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    out.context = vulkanContext();
    out.deviceMemory = toRecord(resources_.deviceMemory);
    out.image = toRecord(resources_.image);
    out.imageView = toRecord(resources_.imageView);
    const glm::ivec2 s = size();
    out.width = uint32_t(s.x);
    out.height = uint32_t(s.y);
    return out;
}

Veyr_VulkanContext VulkanTexture::vulkanContext() const
{
    return vulkanBackend(backend()).context();
}

// Asks the driver for the size the image requires, which can exceed width * height * 4 because of
// alignment and tiling. The image handle must not be null.
uint64_t VulkanTexture::getDeviceMemorySize() const
{
    return vulkanBackend(backend()).device().getImageMemoryRequirements(resources_.image).size;
}

// Exports owned_.memory, so it is meant for a texture that owns its memory, which must have been
// allocated as exportable to an opaque descriptor. Vulkan creates a new descriptor on each
// successful call, and the returned object carries it to the caller.
FileDescriptor VulkanTexture::exportTexture()
{
    const VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr,
                                    static_cast<VkDeviceMemory>(owned_.memory.get()),
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
    int fd = -1;
    const VulkanBackend& exporter = vulkanBackend(backend());
    const PFN_vkGetMemoryFdKHR getMemoryFd = exporter.getMemoryFd();
    // The function belongs to an extension and its pointer may be null. That case is turned into
    // an error code, so it throws through the same check as a failed call and -1 is never wrapped.
    const vk::Result result = getMemoryFd ? vk::Result(getMemoryFd(exporter.device(), &info, &fd))
                                          : vk::Result::eErrorExtensionNotPresent;
    vk::resultCheck(result, "vk::Device::getMemoryFdKHR");
    Log(LogLevel::Debug) << "DeviceMemory (exporter): "
                         << reinterpret_cast<const void*>(static_cast<VkDeviceMemory>(owned_.memory.get()));
    Log(LogLevel::Debug) << "Image (exporter): "
                         << reinterpret_cast<const void*>(static_cast<VkImage>(owned_.image.get()));
    Log(LogLevel::Debug) << "Fd (exporter): " << fd;
    return FileDescriptor(fd);
}

UniqueImageView createTextureImageView(vk::Device device, vk::Image image, uint32_t layers, vk::ImageViewType type,
                                       vk::Format format)
{
    // The range covers mip level 0 and all given layers from layer 0; a cube view needs exactly
    // six.
    const vk::ImageViewCreateInfo info({}, image, type, format, vk::ComponentMapping(),
                                       vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, layers));
    return device.createImageViewUnique(info);
}

std::string to_string(const Veyr_VulkanTexture& t)
{
    // Handles are printed as pointers, the same form exportTexture logs, so values can be matched
    // between the two outputs.
    const auto p = [](uint64_t handle) { return reinterpret_cast<const void*>(handle); };
    std::ostringstream os;
    os << "VulkanContext: instance: " << p(t.context.instance) << ", physicalDevice: " << p(t.context.physicalDevice)
       << ", device: " << p(t.context.device) << ", graphicsQueue: " << p(t.context.graphicsQueue)
       << ", transferQueue: " << p(t.context.transferQueue) << ", presentationQueue: "
       << p(t.context.presentationQueue) << "; "
       << "VulkanTextureResources: deviceMemory: " << p(t.deviceMemory) << ", image: " << p(t.image)
       << ", imageView: " << p(t.imageView) << "; width: " << t.width << ", height: " << t.height;
    return os.str();
}

} // namespace Veyr
