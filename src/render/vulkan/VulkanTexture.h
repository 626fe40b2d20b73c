// The Vulkan backend's texture: empty until loaded, exportable to another process, imported
// from one, or a wrapper around the application's own image.
#pragma once

#include "common/FileDescriptor.h"
#include "render/Texture.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <VeyrClient.h>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veyr {

struct VulkanTextureResources {
    vk::DeviceMemory deviceMemory;
    vk::Image image;
    vk::ImageView imageView;
};

// Held by shared pointer; used by one thread at a time together with its backend (whose rings
// it takes slots from). Failures throw, with the prefixes the loaders nest.
class VulkanTexture : public Texture {
public:
    // What the texture owns, released staging buffer first, memory last.
    struct VulkanUniqueTexture {
        UniqueDeviceMemory memory;
        UniqueImage image;
        UniqueImageView imageView;
        std::unique_ptr<VulkanDeviceMappedBuffer> stagingBuffer;
        VulkanUniqueTexture() = default;
        VulkanUniqueTexture(VulkanUniqueTexture&&) noexcept = default;
        VulkanUniqueTexture& operator=(VulkanUniqueTexture&&) noexcept = default;
        ~VulkanUniqueTexture();
    };

    using Cache = std::vector<std::weak_ptr<VulkanTexture>>;

    static std::shared_ptr<VulkanTexture> createEmptyTexture(std::shared_ptr<IRenderingBackend> backend);
    static std::shared_ptr<VulkanTexture> createExportableTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                  glm::ivec2 size, SharedTextureAccess access);
    // exportedSize: the memory size the exporter states; less than the image needs is refused.
    static std::shared_ptr<VulkanTexture> createImportedTexture(std::shared_ptr<IRenderingBackend> backend,
                                                                FileDescriptor fd, glm::ivec2 size,
                                                                SharedTextureAccess access, uint64_t exportedSize);
    // The cache may be null; then nothing is reused or recorded.
    static std::shared_ptr<VulkanTexture> createTextureFromContext(std::shared_ptr<IRenderingBackend> backend,
                                                                   const Veyr_CompositorTexture& texture, Cache* cache);

    explicit VulkanTexture(std::shared_ptr<IRenderingBackend> backend);
    VulkanTexture(std::shared_ptr<IRenderingBackend> backend, glm::ivec2 size, SharedTextureAccess access);
    VulkanTexture(std::shared_ptr<IRenderingBackend> backend, FileDescriptor fd, glm::ivec2 size,
                  SharedTextureAccess access, uint64_t exportedSize);
    VulkanTexture(std::shared_ptr<IRenderingBackend> backend, const Veyr_VulkanTexture& record);
    ~VulkanTexture() override;

    bool isValid() const override;
    std::unique_ptr<TextureRef> textureAddress() override;

    void initTexture(glm::ivec2 size);
    void importTexture(FileDescriptor fd, uint32_t width, uint32_t height, SharedTextureAccess access,
                       uint64_t exportedSize);
    void setupTextureImage(glm::ivec2 size, uint32_t layers, vk::Format format, vk::ImageUsageFlags usage);
    void setupTextureImageView(uint32_t layers, vk::Format format);
    // Copies bytes of packed texel data (every layer's rows compact, layer after layer) through
    // the staging buffer; data shorter than the staging buffer is refused.
    void uploadTextureData(const void* data, uint64_t bytes, glm::ivec2 size, uint32_t layers, vk::Format format);
    FileDescriptor exportTexture();

    Veyr_VulkanTexture vulkanTexture() const;
    Veyr_VulkanContext vulkanContext() const;
    VulkanTextureResources vulkanTextureResources() const { return resources_; }
    vk::Image textureImage() const { return resources_.image; }
    vk::ImageView textureImageView() const { return resources_.imageView; }
    uint64_t getDeviceMemorySize() const;
    uint64_t stagingSize() const { return stagingSize_; }
    vk::Buffer stagingBuffer() const { return staging_ ? staging_->buffer() : vk::Buffer(); }
    SharedTextureAccess sharedAccess() const { return sharedAccess_; }

protected:
    glm::ivec2 loadImpl(Image& image, bool consume, bool changed) override;

private:
    SharedTextureAccess sharedAccess_;
    VulkanUniqueTexture owned_;
    VulkanTextureResources resources_;
    VulkanDeviceMappedBuffer* staging_ = nullptr;
    uint64_t stagingSize_ = 0;
};

UniqueImageView createTextureImageView(vk::Device device, vk::Image image, uint32_t layers, vk::ImageViewType type,
                                       vk::Format format);

std::string to_string(const Veyr_VulkanTexture& texture);

// Bits per texel of the formats textures use; any other format throws.
uint32_t pixelDepthBits(vk::Format format);
// The bytes of one layer of one level with compact rows: for a block-compressed format whole
// 4 x 4 blocks, ceil(width / 4) x ceil(height / 4) of them.
uint64_t textureLayerBytes(vk::Format format, glm::ivec2 size);

} // namespace Veyr
