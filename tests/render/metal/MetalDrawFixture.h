// A backend, texture, mesh and target of the Metal drawing kind over the recording GPU stand-in,
// each made of real stand-in objects, for the tests of passes and entity drawing.
#pragma once

#include "common/AppLifecycleManager.h"
#include "common/ThrowStream.h"
#include "platform/macos/standin/GpuControls.h"
#include "render/Entity.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/TextureRef.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalDrawSources.h"
#include "render/metal/MetalRenderPass.h"
#include "render/metal/MetalRenderTarget.h"
#include "render/metal/MetalShaderLibrary.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <memory>
#include <vector>

namespace VeyrTest {

using namespace Veyr;
using namespace Veyr::MacPlatform;

// Owns a device, a queue and a shader library made in the constructor, and offers the library and
// the cache through MetalShaderSource. Of the resource factories just createEntity works; the
// others throw, so a test that strays into them fails loudly instead of going on with a null
// pointer.
class FakeMetalBackend : public IRenderingBackend, public MetalShaderSource {
public:
    explicit FakeMetalBackend(AppLifecycleManager& alm)
        : IRenderingBackend(alm, Construction{Constants{BackendType::NonHMD, 1}, nullptr})
    {
        // The device comes first because the queue and the library are made from it.
        device = adoptMacObject(Gpu::makeDefaultDevice());
        queue = adoptMacObject(device->makeCommandQueue());
        MacRef<MacBytes> bytes = adoptMacObject(Gpu::copyBytes(veyrMetalShaderLibrary, veyrMetalShaderLibraryLength));
        MacRef<MacError> error;
        library = adoptMacObject(device->makeLibrary(bytes.get(), error));
        // Ends the construction here, so shaderLibrary() can dereference the library without a
        // check of its own.
        if (!library)
            Details::ThrowStream("no library");
    }
    // The body runs before the members are destroyed, so whatever the cached functions hold is let
    // go while the library and device are still there.
    ~FakeMetalBackend() override { cache.clear(); }

    GpuLibrary& shaderLibrary() override { return *library; }
    std::map<Shader, MetalShaderFunctions>& shaderCache() override { return cache; }

    AdapterId getAdapterId() override { return {}; }
    void cacheState() override {}
    void restoreState() override {}
    std::unique_ptr<IFence> injectGpuFence() override { return nullptr; }
    std::shared_ptr<ITexture> createTexture() override { unused(); }
    std::shared_ptr<ITexture> createTextureFromPointer(const Veyr_CompositorTexture&) override { unused(); }
    std::shared_ptr<IRenderTexture> createRenderTexture(int, int, SharedTextureAccess, const RenderTargetOptions&,
                                                        const TextureSharingOptions&) override
    {
        unused();
    }
    std::shared_ptr<IRenderTexture> getSharedRenderTexture(RenderTextureId, SharedTextureAccess) override { unused(); }
    // shared_from_this needs a backend already owned by a shared_ptr, so tests must make it with
    // make_shared, as the fixture does, and not on the stack.
    std::shared_ptr<IEntity> createEntity() override { return std::make_shared<IEntity>(shared_from_this()); }
    std::shared_ptr<IMesh> createMeshFromVertices(std::vector<Vertex>, std::vector<int>) override { unused(); }

    // Destroyed in reverse order of declaration: the cache and library go before the queue, and
    // the device goes last.
    MacRef<GpuDevice> device;
    MacRef<GpuCommandQueue> queue;
    MacRef<GpuLibrary> library;
    std::map<Shader, MetalShaderFunctions> cache;

private:
    // Being noreturn, it lets the overrides above end without a return value.
    [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }
};

// A mesh of the given number of indices; the buffers' contents do not matter to the passes.
class FakeMetalMesh : public IMesh, public MetalMeshSource {
public:
    // Makes real buffers filled with zeros. The vertex buffer has a fixed 192 bytes whatever the
    // index count, while the index buffer takes four bytes an index: 6 indices give 24.
    FakeMetalMesh(const std::shared_ptr<FakeMetalBackend>& backend, size_t indices)
        : IMesh(backend), count_(indices)
    {
        const std::vector<uint8_t> bytes(48 * 4);
        const std::vector<uint32_t> index(indices);
        vertices_ = adoptMacObject(backend->device->makeBuffer(bytes.data(), bytes.size(), 0));
        indices_ = adoptMacObject(backend->device->makeBuffer(index.data(), index.size() * 4, 0));
    }
    // Borrowed pointers: the mesh keeps the references, so they hold as long as it lives.
    GpuBuffer* vertexBuffer() const override { return vertices_.get(); }
    GpuBuffer* indexBuffer() const override { return indices_.get(); }
    size_t indexCount() const override { return count_; }

private:
    size_t count_;
    MacRef<GpuBuffer> vertices_;
    MacRef<GpuBuffer> indices_;
};

// A texture whose GPU texture may be missing, as a Metal texture is before its first load.
class FakeMetalTexture : public ITexture, public MetalTextureSource {
public:
    // The sampler is made in either case. An unloaded texture therefore has a sampler, a null
    // gpuTexture() and isValid() false, which lets a test tell the two conditions apart.
    FakeMetalTexture(const std::shared_ptr<FakeMetalBackend>& backend, bool loaded) : ITexture(backend)
    {
        if (loaded)
            texture_ = adoptMacObject(
                backend->device->makeTexture(describeFlatTexture(GpuPixelFormat::RGBA8Unorm, 4, 4, false)));
        sampler_ = adoptMacObject(backend->device->makeSampler(GpuSamplerDescription{}));
    }
    GpuTexture* gpuTexture() const override { return texture_.get(); }
    GpuSampler* gpuSampler() const override { return sampler_.get(); }

    bool isValid() const override { return texture_ != nullptr; }
    std::unique_ptr<TextureRef> textureAddress() override { return nullptr; }
    // The same 4 x 4 as the texture made in the constructor, and reported even when nothing is
    // loaded.
    glm::ivec2 size() const override { return {4, 4}; }
    IRenderTarget* renderTargetCPtr() override { return nullptr; }
    // The loads do nothing, so a texture made as not loaded stays that way for its whole life.
    void load(MemBuf<const void>) override {}
    void load(Image&&) override {}
    void load(const Image&) override {}

private:
    MacRef<GpuTexture> texture_;
    MacRef<GpuSampler> sampler_;
};

// A target drawing into a texture whose size a test may change between passes; presents a
// drawable when made as a window would.
class FakeMetalTarget : public IRenderTarget, public MetalRenderTarget {
public:
    // The bases are initialised before backend_, so they are given the parameter instead. The
    // body's resizeTexture does use backend_, which is set by then.
    FakeMetalTarget(const std::shared_ptr<FakeMetalBackend>& backend, glm::ivec2 size, bool depth, bool window = false)
        : IRenderTarget(backend, size, false), MetalRenderTarget(*backend->device, RenderTargetOptions{depth ? 1u : 0u}),
          backend_(backend), window_(window)
    {
        resizeTexture(size);
    }

    // Replaces the texture alone; the size handed to IRenderTarget at construction isn't touched,
    // so the two can be made to differ on purpose. Pointers taken earlier from colorTexture() no
    // longer name the target's texture.
    void resizeTexture(glm::ivec2 size)
    {
        texture_ = adoptMacObject(backend_->device->makeTexture(describeFlatTexture(
            GpuPixelFormat::BGRA8Unorm, static_cast<uint32_t>(size.x), static_cast<uint32_t>(size.y), false)));
    }

    std::unique_ptr<IRenderPass> createRenderPassImpl() override
    {
        // The pass is given this target by reference, so the target should outlive it.
        return makeMetalRenderPass(*this, backend_->device.get(), backend_->queue.get());
    }

    MetalFrame nextDrawable() override
    {
        // Off-screen, the frame is the target's own texture with no drawable to present.
        if (!window_)
            return {texture_.get(), nullptr};
        // A window target makes a new drawable at every call, in the current size of texture_, so
        // a resize shows in the next frame. What is drawn goes into the drawable's texture, not
        // the one colorTexture() returns.
        MacRef<GpuDrawable> drawable =
            MacStandIn::makeDrawable(backend_->device.get(), describeFlatTexture(GpuPixelFormat::BGRA8Unorm,
                                                                                  texture_->width(),
                                                                                  texture_->height(), false));
        // Read before the move below empties the local reference. The frame carries the drawable
        // along with the bare texture pointer.
        GpuTexture* texture = drawable->texture();
        return {texture, std::move(drawable)};
    }

    const GpuTexture* colorTexture() const { return texture_.get(); }

private:
    std::shared_ptr<FakeMetalBackend> backend_;
    bool window_;
    MacRef<GpuTexture> texture_;
};

// Every test starts from an empty record and ends with nothing of the stand-in left alive.
class MetalDrawTest : public ::testing::Test {
protected:
    // The order matters: the count is taken after the reset and before the backend is made, so the
    // backend's own objects aren't part of the baseline and must be gone again at the end.
    void SetUp() override
    {
        MacStandIn::resetGpu();
        liveBefore_ = MacStandIn::liveGpuObjects();
        backend_ = std::make_shared<FakeMetalBackend>(alm_);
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
    // Ready to draw with a shader and a mesh; no texture is set, so tests of sampling shaders add
    // their own.
    std::shared_ptr<IEntity> entity(Shader shader = Shader::PureColor, size_t indices = 6)
    {
        auto e = backend_->createEntity();
        e->setShader(shader);
        e->setMesh(std::make_shared<FakeMetalMesh>(backend_, indices));
        return e;
    }
    std::shared_ptr<ITexture> texture(bool loaded = true) { return std::make_shared<FakeMetalTexture>(backend_, loaded); }

    // The calls of the last command buffer made.
    static MacStandIn::CommandBufferRecord lastBuffer()
    {
        auto buffers = MacStandIn::commandBuffers();
        // An ASSERT can't be used in a function that returns a value, so the failure is recorded
        // and an empty record returned instead of calling back() on an empty vector.
        EXPECT_FALSE(buffers.empty());
        return buffers.empty() ? MacStandIn::CommandBufferRecord{} : buffers.back();
    }
    // Keeps the calls in the order they were recorded, so tests can compare successive ones by
    // index.
    static std::vector<MacStandIn::EncoderCall> callsOf(MacStandIn::EncoderOp op)
    {
        std::vector<MacStandIn::EncoderCall> out;
        // The temporary record lives through the loop because the range binds directly to a member
        // of it. Going through a function that returns a reference would lose that before C++23.
        for (const auto& call : lastBuffer().calls)
            if (call.op == op)
                out.push_back(call);
        return out;
    }

    // Declared before backend_, and so destroyed after it: the backend was constructed with a
    // reference to it.
    AppLifecycleManager alm_{false};
    long liveBefore_ = 0;
    std::shared_ptr<FakeMetalBackend> backend_;
};

} // namespace VeyrTest
