// An off-screen Metal backend on the recording GPU stand-in, with entities, textures and a
// target whose colour texture a test may resize or draw through drawables, for the tests of
// passes and entity drawing.
#pragma once

#include "common/AppLifecycleManager.h"
#include "platform/macos/GpuObjects.h"
#include "platform/macos/MetalBackend.h"
#include "platform/macos/MetalMesh.h"
#include "platform/macos/MetalRenderPass.h"
#include "platform/macos/MetalRenderTarget.h"
#include "platform/macos/MetalTexture.h"
#include "platform/macos/standin/GpuControls.h"
#include "render/Entity.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace VeyrTest {

using namespace Veyr;
using namespace Veyr::MacPlatform;

// An off-screen Metal backend, as its factory makes it.
inline std::shared_ptr<MetalBackend> makeBackend(AppLifecycleManager& alm)
{
    return std::dynamic_pointer_cast<MetalBackend>(makeMetalNoDisplayBackend(alm));
}

// A target drawing into a texture whose size a test may change between passes; presents a
// drawable when made as a window would.
class FakeMetalTarget : public IRenderTarget, public MetalRenderTarget {
public:
    FakeMetalTarget(const std::shared_ptr<MetalBackend>& backend, glm::ivec2 size, bool depth, bool window = false)
        : IRenderTarget(backend, size, false), MetalRenderTarget(*backend->device(), RenderTargetOptions{depth ? 1u : 0u}),
          backend_(backend), window_(window)
    {
        resizeTexture(size);
    }

    void resizeTexture(glm::ivec2 size)
    {
        texture_ = adoptMacObject(backend_->device()->makeTexture(describeFlatTexture(
            GpuPixelFormat::BGRA8Unorm, static_cast<uint32_t>(size.x), static_cast<uint32_t>(size.y), false)));
    }

    std::unique_ptr<IRenderPass> createRenderPassImpl() override
    {
        return makeMetalRenderPass(*this, backend_->device(), backend_->commandQueue());
    }

    Frame nextDrawable() override
    {
        if (!window_)
            return Frame{retainMacObject(texture_.get()), nullptr};
        MacRef<GpuDrawable> drawable =
            MacStandIn::makeDrawable(backend_->device(), describeFlatTexture(GpuPixelFormat::BGRA8Unorm,
                                                                              texture_->width(), texture_->height(), false));
        GpuTexture* texture = drawable->texture();
        return Frame{retainMacObject(texture), std::move(drawable)};
    }

    const GpuTexture* colorTexture() const { return texture_.get(); }

private:
    std::shared_ptr<MetalBackend> backend_;
    bool window_;
    MacRef<GpuTexture> texture_;
};

// Every test starts from an empty record and ends with nothing of the stand-in left alive.
class MetalDrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MacStandIn::resetGpu();
        liveBefore_ = MacStandIn::liveGpuObjects();
        backend_ = makeBackend(alm_);
    }
    void TearDown() override
    {
        backend_.reset();
        MacStandIn::resetGpu();
        EXPECT_EQ(MacStandIn::liveGpuObjects(), liveBefore_);
    }

    std::shared_ptr<FakeMetalTarget> target(glm::ivec2 size = {200, 100}, bool depth = false, bool window = false)
    {
        return std::make_shared<FakeMetalTarget>(backend_, size, depth, window);
    }
    // A mesh of the given number of indices; what they draw does not matter to the passes.
    std::shared_ptr<IEntity> entity(Shader shader = Shader::PureColor, size_t indices = 6)
    {
        auto e = backend_->createEntity();
        e->setShader(shader);
        e->setMesh(backend_->createMeshFromVertices(std::vector<Vertex>(4), std::vector<int>(indices, 0)));
        return e;
    }
    // A loaded texture, or one never loaded.
    std::shared_ptr<ITexture> texture(bool loaded = true)
    {
        MacRef<GpuTexture> made;
        if (loaded)
            made = adoptMacObject(backend_->device()->makeTexture(describeFlatTexture(GpuPixelFormat::RGBA8Unorm, 4, 4, false)));
        return std::make_shared<MetalTexture>(backend_, backend_->device(), std::move(made));
    }

    // The calls of the last command buffer made.
    static MacStandIn::CommandBufferRecord lastBuffer()
    {
        auto buffers = MacStandIn::commandBuffers();
        EXPECT_FALSE(buffers.empty());
        return buffers.empty() ? MacStandIn::CommandBufferRecord{} : buffers.back();
    }
    static std::vector<MacStandIn::EncoderCall> callsOf(MacStandIn::EncoderOp op)
    {
        std::vector<MacStandIn::EncoderCall> out;
        for (const auto& call : lastBuffer().calls)
            if (call.op == op)
                out.push_back(call);
        return out;
    }

    AppLifecycleManager alm_{false};
    long liveBefore_ = 0;
    std::shared_ptr<MetalBackend> backend_;
};

} // namespace VeyrTest
