// The render texture of the Vulkan backend: its two factories (export and import), the layout
// its image starts in, and the render-target answers a pass asks of it.
#include "render/vulkan/VulkanRenderTexture.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/RenderEnums.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanCommandRecording.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "render/vulkan/VulkanTexture.h"
#include "render/vulkan/VulkanTransitions.h"

namespace Veyr {

namespace {

constexpr vk::Format kFormat = vk::Format::eR8G8B8A8Unorm;
constexpr vk::ImageLayout kFinalLayout = vk::ImageLayout::eShaderReadOnlyOptimal;

VulkanBackend& vulkanBackend(const std::shared_ptr<IRenderingBackend>& backend)
{
    // Render textures are made by a VulkanBackend only, which passes itself.
    return static_cast<VulkanBackend&>(*backend);
}

// A new image is UNDEFINED; every pass leaves it in the shader-read layout, and a pass that
// loads the previous contents starts from that layout. So the image is put there once, before
// the first pass can load it, and the wait makes sure that happened before anyone draws.
void moveToShaderReadLayout(VulkanBackend& backend, vk::Image image)
{
    const auto [commandBuffer, fence] = backend.graphicsCommandBuffer();
    {
        Vulkan::CommandBufferRecording recording(commandBuffer);
        const vk::ImageMemoryBarrier barrier(
            {}, vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eColorAttachmentRead |
                    vk::AccessFlagBits::eColorAttachmentWrite,
            vk::ImageLayout::eUndefined, kFinalLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
            vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
        commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                      vk::PipelineStageFlagBits::eFragmentShader |
                                          vk::PipelineStageFlagBits::eColorAttachmentOutput,
                                      {}, {}, {}, barrier);
        recording.end();
    }
    Vulkan::submitWithFence(backend.device(), backend.graphicsQueue(), commandBuffer, fence);
    const vk::Result waited = backend.device().waitForFences(fence, VK_TRUE, UINT64_MAX);
    (void)waited; // success or time-out; every other result has thrown
}

} // namespace

std::shared_ptr<VulkanRenderTexture> VulkanRenderTexture::createVulkanRenderTexture(
    std::shared_ptr<IRenderingBackend> backend, int width, int height, SharedTextureAccess access)
{
    if (access == SharedTextureAccess::Read)
        Details::ThrowStream("VulkanRenderTexture: bad shared access mode: ")
            << access << " (createVulkanRenderTexture is for exporting)";
    std::shared_ptr<VulkanTexture> texture =
        VulkanTexture::createExportableTexture(backend, glm::ivec2(width, height), access);
    std::vector<vk::Image> images{texture->textureImage()};
    moveToShaderReadLayout(vulkanBackend(backend), texture->textureImage());

    RenderTextureId id;
    if (access == SharedTextureAccess::Write || access == SharedTextureAccess::ReadWrite) {
        FileDescriptor memory = texture->exportTexture();
        const uint64_t memorySize = texture->getDeviceMemorySize();
        id = RenderTextureId(vulkanBackend(backend).appLifecycleManager(), std::move(memory), memorySize,
                             texture->size());
    }
    return std::make_shared<VulkanRenderTexture>(std::move(backend),
                                                 Construction{std::move(texture), std::move(id), std::move(images)});
}

std::shared_ptr<VulkanRenderTexture> VulkanRenderTexture::getVulkanRenderTexture(
    std::shared_ptr<IRenderingBackend> backend, RenderTextureId id, SharedTextureAccess access)
{
    // The access is judged before the id, so a wrong call names what is wrong with it first.
    if (access != SharedTextureAccess::Read && access != SharedTextureAccess::ReadWrite)
        Details::ThrowStream("VulkanRenderTexture: unexpected shared texture access mode (should be Read or "
                             "ReadWrite): ")
            << access;
    if (!id.isValid())
        Details::ThrowStream("RenderTextureId not valid: ") << id;
    Log(LogLevel::Debug) << "VulkanRenderTexture: loading shared surface from textureHandle: " << id;

    const glm::ivec2 size = id.getSize();
    const uint64_t exportedSize = id.getDeviceMemorySize();
    // From here the descriptor's owner is this argument until Vulkan takes it; a refused or
    // failed import closes it here.
    std::shared_ptr<VulkanTexture> texture =
        VulkanTexture::createImportedTexture(backend, id.leak(), size, access, exportedSize);
    const uint64_t importedSize = texture->getDeviceMemorySize();
    // Less than the image needs was refused by the import; more is harmless, but says that the
    // two processes do not agree on the image.
    if (exportedSize != importedSize)
        Log(LogLevel::Error) << "VulkanRenderTexture: unexpected device memory size: expected: " << exportedSize
                             << ", actual: " << importedSize;

    std::vector<vk::Image> images{texture->textureImage()};
    return std::make_shared<VulkanRenderTexture>(std::move(backend),
                                                 Construction{std::move(texture), std::move(id), std::move(images)});
}

VulkanRenderTexture::VulkanRenderTexture(std::shared_ptr<IRenderingBackend> backend, Construction construction)
    : IRenderTexture(std::move(backend), IRenderTexture::Construction{construction.texture, std::move(construction.id)}),
      texture_(std::move(construction.texture)),
      renderTarget_(VulkanRenderTarget::Props{kFinalLayout, kFormat, uint32_t(construction.images.size())}),
      images_(std::move(construction.images))
{
    // Transparent white, unlike the opaque white of other targets: what the compositor shows
    // of a texture nothing was drawn into is nothing.
    setClearColor(glm::vec4(1.f, 1.f, 1.f, 0.f));
}

// The image list goes first (it owns nothing), then the render target's framebuffer, view and
// render pass, and only then the texture that owns the image, with the base's id and texture.
VulkanRenderTexture::~VulkanRenderTexture() = default;

std::unique_ptr<IRenderPass> VulkanRenderTexture::createRenderPassImpl()
{
    return std::make_unique<VulkanRenderPass>(shared_from_this(), VulkanRenderPass::Props{false, kFinalLayout, kFormat});
}

void VulkanRenderTexture::sizeUpdated(glm::ivec2 size)
{
    // The framebuffer follows the target's size but the image keeps the texture's: a larger
    // target would let the device write past the image.
    Details::ThrowStream("VulkanRenderTexture: a render texture keeps its texture's size ")
        << texture_->size().x << "x" << texture_->size().y << ", not " << size.x << "x" << size.y;
}

void VulkanRenderTexture::predraw(State state)
{
    const glm::ivec2 current = size();
    VulkanRenderTarget::State targetState;
    targetState.extent = vk::Extent2D(uint32_t(current.x), uint32_t(current.y));
    targetState.loadOp = state.loadOp;
    targetState.imagesUnchanged = true;
    targetState.images = &images_;
    renderTarget_.predraw(vulkanBackend(backend()), targetState);
}

vk::RenderPass VulkanRenderTexture::renderPass() const
{
    return renderTarget_.renderPass();
}

vk::Format VulkanRenderTexture::format() const
{
    return renderTarget_.props().format;
}

vk::Extent2D VulkanRenderTexture::extent2D() const
{
    const glm::ivec2 current = size();
    return vk::Extent2D(uint32_t(current.x), uint32_t(current.y));
}

uint64_t VulkanRenderTexture::nImages() const
{
    return images_.size();
}

vk::ResultValue<uint32_t> VulkanRenderTexture::nextImageIndex(vk::Semaphore) const
{
    // One image, always ready: nothing presents it, so there is nothing to wait for or signal.
    return vk::ResultValue<uint32_t>(vk::Result::eSuccess, 0);
}

vk::Framebuffer VulkanRenderTexture::framebuffer(uint64_t imageIndex) const
{
    return renderTarget_.framebuffer(size_t(imageIndex));
}

VulkanGraphicsPipelineMap* VulkanRenderTexture::getGraphicsPipelineMap()
{
    return renderTarget_.getGraphicsPipelineMap();
}

} // namespace Veyr
