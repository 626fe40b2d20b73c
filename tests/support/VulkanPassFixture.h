// The ground of the render pass tests: render textures and their pixels, read through an import of
// their memory; and a one-image target made like a render texture (left for sampling, cleared to
// (1, 1, 1, 0)) over an image the test can copy from, that records what each predraw handed it and
// can be told to fail.
#pragma once

#include "render/Camera.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "render/vulkan/VulkanRenderTexture.h"
#include "render/vulkan/VulkanTexture.h"
#include "support/VulkanDrawFixture.h"

#include <atomic>
#include <stdexcept>
#include <vector>

namespace VeyrTest {

class CopyableTarget : public Veyr::IRenderTarget, public Veyr::IVulkanRenderTarget {
public:
    CopyableTarget(std::shared_ptr<Veyr::VulkanBackend> backend, uint32_t width, uint32_t height)
        : IRenderTarget(backend, glm::ivec2(width, height), false), vulkan_(std::move(backend)),
          colour_(makeColourImage(vulkan_->physicalDevice(), vulkan_->device(), width, height)),
          target_(Veyr::VulkanRenderTarget::Props{vk::ImageLayout::eShaderReadOnlyOptimal,
                                                  vk::Format::eR8G8B8A8Unorm, 1})
    {
        images_.push_back(colour_.image.get());
        view_ = vulkan_->device().createImageViewUnique(
            vk::ImageViewCreateInfo({}, images_[0], vk::ImageViewType::e2D, vk::Format::eR8G8B8A8Unorm, {},
                                    vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1)));
        setClearColor(glm::vec4(1.f, 1.f, 1.f, 0.f));
    }
    // The objects made on images_ go before the image.
    ~CopyableTarget() override = default;

    std::unique_ptr<Veyr::IRenderPass> createRenderPassImpl() override
    {
        return std::make_unique<Veyr::VulkanRenderPass>(
            shared_from_this(), Veyr::VulkanRenderPass::Props{false, vk::ImageLayout::eShaderReadOnlyOptimal,
                                                              vk::Format::eR8G8B8A8Unorm});
    }

    void predraw(State state) override
    {
        handed.push_back(state);
        if (failPredraws > 0) {
            --failPredraws;
            throw std::runtime_error("test: predraw refused");
        }
        const glm::ivec2 s = size();
        target_.predraw(*vulkan_, Veyr::VulkanRenderTarget::State{vk::Extent2D(uint32_t(s.x), uint32_t(s.y)),
                                                                  state.loadOp, true, &images_});
    }
    vk::RenderPass renderPass() const override { return target_.renderPass(); }
    vk::Format format() const override { return vk::Format::eR8G8B8A8Unorm; }
    vk::Extent2D extent2D() const override { return target_.extent2D(); }
    uint64_t nImages() const override { return images_.size(); }
    vk::ResultValue<uint32_t> nextImageIndex(vk::Semaphore) const override
    {
        return vk::ResultValue<uint32_t>(vk::Result::eSuccess, 0);
    }
    vk::Framebuffer framebuffer(uint64_t index) const override { return target_.framebuffer(index); }
    Veyr::VulkanGraphicsPipelineMap* getGraphicsPipelineMap() override { return target_.getGraphicsPipelineMap(); }

    vk::Image image() const { return images_[0]; }
    vk::ImageView view() const { return view_.get(); }
    vk::DeviceMemory memory() const { return colour_.memory.get(); }

    // Every state a predraw was handed, in order.
    std::vector<State> handed;
    // The next this many predraws throw before they build anything.
    int failPredraws = 0;

private:
    std::shared_ptr<Veyr::VulkanBackend> vulkan_;
    ColourImage colour_;
    std::vector<vk::Image> images_;
    vk::UniqueImageView view_;
    Veyr::VulkanRenderTarget target_;
};

class VulkanPassFixture : public VulkanDrawFixture {
protected:
    static constexpr Rgba kWhiteClear{255, 255, 255, 0};

    // Its image already in the layout a render texture keeps between frames, as the LOAD
    // render pass expects to find it.
    std::shared_ptr<CopyableTarget> target(uint32_t width, uint32_t height)
    {
        auto out = std::make_shared<CopyableTarget>(backend, width, height);
        runNow([&](vk::CommandBuffer cb) {
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eFragmentShader, {},
                               {}, {},
                               vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eShaderRead, vk::ImageLayout::eUndefined,
                                                      vk::ImageLayout::eShaderReadOnlyOptimal,
                                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, out->image(),
                                                      kColourRange));
        });
        return out;
    }

    // A new pass on the target, with the items in order.
    std::unique_ptr<Veyr::VulkanRenderPass> pass(const std::shared_ptr<Veyr::IRenderTarget>& on)
    {
        std::unique_ptr<Veyr::IRenderPass> made = on->createRenderPassImpl();
        return std::unique_ptr<Veyr::VulkanRenderPass>(static_cast<Veyr::VulkanRenderPass*>(made.release()));
    }

    // A camera whose projection is the identity: under it the items land as they would before
    // any camera, inside its viewport.
    std::shared_ptr<Veyr::ICamera> camera(Veyr::Optional<Veyr::Rect<int>> viewport = {}, uint32_t mask = ~0u)
    {
        auto out = backend->createCamera(glm::mat4(1.f), viewport);
        out->layerMask = mask;
        return out;
    }

    // A PureColor quad over the rectangle (y up, -1 to 1) in the colour.
    std::shared_ptr<Veyr::VulkanEntity> colourQuad(Veyr::Rect<float> where, glm::vec4 colour, uint32_t mask = ~0u)
    {
        auto out = entity(Veyr::Shader::PureColor, mesh(quad(where)), colour);
        out->layerMask = mask;
        return out;
    }

    // The pixels of a sampled image, rows top first; the image is left for sampling again. Waits
    // for everything submitted to the queue before.
    // `from` is the layout the image is known in: UNDEFINED for a fresh import of memory another
    // image left for sampling (the device keeps the contents, as the library's own import relies
    // on; the layer cannot know the layout of a new image).
    std::vector<uint8_t> readSampled(vk::Image image, uint32_t width, uint32_t height,
                                     vk::ImageLayout from = vk::ImageLayout::eShaderReadOnlyOptimal)
    {
        HostBuffer host = hostBuffer(vk::DeviceSize(width) * height * 4, vk::BufferUsageFlagBits::eTransferDst);
        runNow([&](vk::CommandBuffer cb) {
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, {},
                               {},
                               vk::ImageMemoryBarrier(vk::AccessFlagBits::eMemoryWrite,
                                                      vk::AccessFlagBits::eTransferRead, from,
                                                      vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, image, kColourRange));
            cb.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.buffer.get(),
                                 vk::BufferImageCopy(0, 0, 0,
                                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0,
                                                                                1),
                                                     {}, vk::Extent3D(width, height, 1)));
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eAllCommands, {}, {},
                               vk::BufferMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                                                       vk::AccessFlagBits::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                                       VK_QUEUE_FAMILY_IGNORED, host.buffer.get(), 0, VK_WHOLE_SIZE),
                               vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferRead, vk::AccessFlagBits::eShaderRead,
                                                      vk::ImageLayout::eTransferSrcOptimal,
                                                      vk::ImageLayout::eShaderReadOnlyOptimal,
                                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
                                                      kColourRange));
        });
        return std::vector<uint8_t>(host.data, host.data + size_t(width) * height * 4);
    }

    struct Pixels {
        std::vector<uint8_t> bytes;
        uint32_t width = 0;
        uint32_t height = 0;
        Rgba at(uint32_t x, uint32_t y) const
        {
            const uint8_t* p = bytes.data() + (size_t(y) * width + x) * 4;
            return {p[0], p[1], p[2], p[3]};
        }
    };
    Pixels read(const CopyableTarget& t)
    {
        const glm::ivec2 s = t.size();
        return Pixels{readSampled(t.image(), uint32_t(s.x), uint32_t(s.y)), uint32_t(s.x), uint32_t(s.y)};
    }

    // An exported render texture of the backend (shared Write, as the compositor client makes
    // them).
    std::shared_ptr<Veyr::VulkanRenderTexture> renderTexture(int width, int height)
    {
        return std::static_pointer_cast<Veyr::VulkanRenderTexture>(
            backend->createRenderTexture(width, height, Veyr::SharedTextureAccess::Write, {}, {}));
    }

    // Render textures carry no transfer usage: their memory, exported once more, is imported into
    // an image the test can copy from.
    Pixels read(Veyr::VulkanRenderTexture& rt)
    {
        const glm::ivec2 s = rt.size();
        Veyr::FileDescriptor fd = rt.vulkanTexture()->exportTexture();
        ImportedImage alias = importForCopy(fd.get(), uint32_t(s.x), uint32_t(s.y));
        fd.release(); // Vulkan's now
        return Pixels{readSampled(alias.image.get(), uint32_t(s.x), uint32_t(s.y), vk::ImageLayout::eUndefined),
                      uint32_t(s.x), uint32_t(s.y)};
    }

    size_t countAt(Veyr::LogLevel level, const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : log->messages())
            n += line.first == level && line.second == text;
        return n;
    }
    size_t countStartingWith(const std::string& start) const
    {
        size_t n = 0;
        for (const auto& line : log->messages())
            n += line.second.rfind(start, 0) == 0;
        return n;
    }

    static constexpr vk::ImageSubresourceRange kColourRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
};

} // namespace VeyrTest
