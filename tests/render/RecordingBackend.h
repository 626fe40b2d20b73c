// A backend of our own that records what the rendering interfaces ask of it, for tests (and the
// pass benchmark) until the Vulkan and OpenGL backends exist. Every knob is a plain field set
// before use; one thread uses a backend and its objects at a time, like any backend.
#pragma once

#include "render/Camera.h"
#include "render/DrawWalk.h"
#include "render/Entity.h"
#include "render/NullWindow.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/RenderingBackend.h"
#include "render/Texture.h"
#include "render/TextureRef.h"
#include "render/WindowCreateParams.h"

#include <glm/mat4x4.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VeyrTest {

// Stands in for a graphics backend: its factories hand out recording objects, and what the
// rendering code asks of them lands in plain vectors and counters for a test to read. makeTarget
// and makeRenderTexture give their objects references to the backend's passes and draws, and those
// objects hand both on to the passes they create, so a knob changed later also affects existing
// passes and all draws share one list in call order. drawImpl opens a record, then walkDrawItems
// fills it through the visitor calls. The backend must be owned by a shared_ptr, since its
// factories call shared_from_this.
class RecordingBackend;

// One loadImpl call as the texture saw it.
struct TextureLoadRecord {
    Veyr::ImageFormat format;
    Veyr::ImageSize size;
    uint64_t layers;
    bool consume;
    bool changed;
};

class RecordingTexture : public Veyr::Texture {
public:
    RecordingTexture(std::shared_ptr<Veyr::IRenderingBackend> backend, glm::ivec2 size)
        : Texture(std::move(backend), size)
    {
        // The rest of record_ stays zero, so the API tag is all that textureAddress really tells
        // its caller.
        record_.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    }

    bool isValid() const override { return valid; }
    std::unique_ptr<Veyr::TextureRef> textureAddress() override { return Veyr::TextureRef::make(*this, record_); }

    bool valid = true;
    bool throwOnLoad = false;
    bool keepImages = false; // copy every loaded image into images
    std::vector<TextureLoadRecord> loads;
    std::vector<Veyr::Image> images;

    using Texture::loaded;

protected:
    glm::ivec2 loadImpl(Veyr::Image& image, bool consume, bool changed) override
    {
        const Veyr::ImageSize size = image.getSize(0);
        // Recorded before the throw below, so a failing load still shows up in loads.
        loads.push_back(TextureLoadRecord{image.format(), size, image.numLayers(), consume, changed});
        // This copies whatever consume says, so the caller's image is never moved from here.
        if (keepImages)
            images.push_back(image);
        if (throwOnLoad)
            throw std::runtime_error("device lost");
        // The result follows the image, not the size given at construction: a 4 by 2 image gives
        // (4, 2) even for a texture that createTexture made with (0, 0).
        return glm::ivec2(static_cast<int>(size.width), static_cast<int>(size.height));
    }

private:
    Veyr_GLTexture record_{};
};

class RecordingMesh : public Veyr::IMesh {
public:
    RecordingMesh(std::shared_ptr<Veyr::IRenderingBackend> backend, std::vector<Veyr::Vertex> v, std::vector<int> i)
        : IMesh(std::move(backend)), vertices(std::move(v)), indices(std::move(i))
    {
    }
    std::vector<Veyr::Vertex> vertices;
    std::vector<int> indices;
};

class RecordingFence : public Veyr::IFence {
public:
    explicit RecordingFence(std::shared_ptr<Veyr::IRenderingBackend> backend) : IFence(std::move(backend), false) {}
    // Returns at once; a test learns from the count that someone waited.
    void wait() override { ++waits; }
    int waits = 0;
};

// What one drawImpl saw and, through the draw walk, would have drawn.
struct PassDrawRecord {
    Veyr::LoadAction action;
    bool wait;
    // "camera <x0> <y0> <x1> <y1> aspect-projection[0][0]" and "entity <name>" lines, in order.
    std::vector<std::string> steps;
    std::vector<glm::mat4> worlds; // one per drawn entity
    std::vector<glm::mat4> projections; // one per camera
};

// How the passes of a backend behave; set before drawing.
struct PassBehaviour {
    bool record = true;         // false: drawImpl does nothing but return (the benchmark's backend)
    bool returnWaiter = false;  // a waiter whatever wait says (a needless one when wait is false)
    bool throwInDraw = false;
};

// The visitor base is private, and the pass hands itself to the walk inside drawImpl, so outside
// code cannot feed it cameras or entities directly.
class RecordingPass : public Veyr::IRenderPass, private Veyr::DrawVisitor {
public:
    RecordingPass(std::shared_ptr<Veyr::IRenderTarget> target, PassBehaviour& behaviour,
                  std::vector<PassDrawRecord>& draws)
        : IRenderPass(std::move(target)), behaviour_(behaviour), draws_(draws)
    {
    }

    Waiter drawImpl(Veyr::LoadAction action, bool wait) override
    {
        // Tested first, so with record off the throw and waiter knobs have no effect and nothing
        // is pushed, which keeps the backend's side of a draw free of allocations.
        if (!behaviour_.record)
            return nullptr;
        // Thrown before a record is opened, so a failed draw leaves draws as it was.
        if (behaviour_.throwInDraw)
            throw std::runtime_error("queue submit failed");
        // Must come before the walk, because setCamera and drawEntity write into draws_.back().
        draws_.push_back(PassDrawRecord{action, wait, {}, {}, {}});
        Veyr::walkDrawItems(items(), targetSize(), *this);
        // The waiter captures nothing, so it may be called after the pass is gone. Its fixed 11111
        // microseconds, about 90 frames a second, let a test tell it from the base pass's own
        // timing.
        if (behaviour_.returnWaiter)
            return [] { return Veyr::VSyncTimingInfo{std::chrono::system_clock::now(), std::chrono::microseconds(11111)}; };
        // A null waiter means no vsync; a draw that has to wait then falls back to the timing of
        // the base pass.
        return nullptr;
    }

private:
    void setCamera(const Veyr::ICamera&, const Veyr::Rect<int>& viewport, const glm::mat4& projection) override
    {
        // The line holds only the viewport corners, as in "camera 0 0 6 5" for a 6 by 5 target;
        // the projection goes to its own list.
        draws_.back().steps.push_back("camera " + std::to_string(viewport.x0) + " " + std::to_string(viewport.y0) + " " +
                                      std::to_string(viewport.x1) + " " + std::to_string(viewport.y1));
        draws_.back().projections.push_back(projection);
    }
    void drawEntity(const Veyr::IEntity& entity, const glm::mat4& world) override
    {
        draws_.back().steps.push_back("entity " + entity.name);
        // Pushed together with the step, so the n-th entity line belongs to worlds[n].
        draws_.back().worlds.push_back(world);
    }

    // Both references point into objects owned elsewhere, normally the backend, which must outlive
    // the pass's draws.
    PassBehaviour& behaviour_;
    std::vector<PassDrawRecord>& draws_;
};

// Counts what the pass's lock helper does with a target.
struct LockCounts {
    int locks = 0;
    int unlocks = 0;
};

// The back buffer, or any plain target.
class RecordingTarget : public Veyr::IRenderTarget {
public:
    RecordingTarget(std::shared_ptr<Veyr::IRenderingBackend> backend, glm::ivec2 size, bool lockable,
                    PassBehaviour& behaviour, std::vector<PassDrawRecord>& draws)
        : IRenderTarget(std::move(backend), size, lockable), behaviour_(behaviour), draws_(draws)
    {
    }
    std::unique_ptr<Veyr::IRenderPass> createRenderPassImpl() override
    {
        // createRenderPass turns this null into an exception for its caller.
        if (failPassCreation)
            return nullptr;
        // shared_from_this needs a target owned by a shared_ptr, as makeTarget returns it.
        return std::make_unique<RecordingPass>(shared_from_this(), behaviour_, draws_);
    }
    // Asked when a pass starts drawing. With currentSize empty it gives back the size passed in,
    // so nothing is resized.
    glm::ivec2 computeCurrentSize(glm::ivec2 current) override { return currentSize ? *currentSize : current; }
    void sizeUpdated(glm::ivec2 size) override
    {
        // Thrown before the push, so resizes lists only the sizes that were accepted.
        if (throwOnResize)
            throw std::runtime_error("swapchain lost");
        resizes.push_back(size);
    }
    // Counts only the calls the base class lets through; a lock refused by its calling rules does
    // not get here.
    void lockImpl() override { ++counts.locks; }
    void unlockImpl() override { ++counts.unlocks; }

    bool failPassCreation = false;
    bool throwOnResize = false;
    Veyr::Optional<glm::ivec2> currentSize; // what the window reports now; empty: unchanged
    std::vector<glm::ivec2> resizes;
    LockCounts counts;

private:
    PassBehaviour& behaviour_;
    std::vector<PassDrawRecord>& draws_;
};

// Has the pass and lock recording of RecordingTarget, but no knobs for failing or resizing. Its
// texture comes in through the Construction.
class RecordingRenderTexture : public Veyr::IRenderTexture {
public:
    RecordingRenderTexture(std::shared_ptr<Veyr::IRenderingBackend> backend, Construction construction, bool lockable,
                           PassBehaviour& behaviour, std::vector<PassDrawRecord>& draws)
        : IRenderTexture(std::move(backend), std::move(construction), lockable), behaviour_(behaviour), draws_(draws)
    {
    }
    std::unique_ptr<Veyr::IRenderPass> createRenderPassImpl() override
    {
        return std::make_unique<RecordingPass>(shared_from_this(), behaviour_, draws_);
    }
    void lockImpl() override { ++counts.locks; }
    void unlockImpl() override { ++counts.unlocks; }

    LockCounts counts;

private:
    PassBehaviour& behaviour_;
    std::vector<PassDrawRecord>& draws_;
};

// A null window whose quit request and destruction a test can see.
class RecordingWindow : public Veyr::NullWindow {
public:
    RecordingWindow(glm::ivec2 size, std::shared_ptr<bool> destroyed)
        : NullWindow(params(size)), destroyed_(std::move(destroyed))
    {
    }
    ~RecordingWindow() override
    {
        // The flag is shared with the test, so it can still be read once the window is gone; a
        // null pointer means nobody is watching.
        if (destroyed_)
            *destroyed_ = true;
    }
    bool quitRequested() const override { return quit; }
    bool quit = false;

private:
    // Static because it builds the base class's argument, before this object's own members exist.
    static Veyr::WindowCreateParams params(glm::ivec2 size)
    {
        Veyr::WindowCreateParams p;
        p.size = size;
        return p;
    }
    std::shared_ptr<bool> destroyed_;
};

class RecordingBackend : public Veyr::IRenderingBackend {
public:
    RecordingBackend(Veyr::AppLifecycleManager& lifecycle, Veyr::BackendType type,
                     std::unique_ptr<Veyr::IWindow> window = nullptr, bool flipTextureY = false)
        : IRenderingBackend(lifecycle, Construction{Constants{type, flipTextureY ? 1u : 0u}, std::move(window)})
    {
    }

    Veyr::AdapterId getAdapterId() override { return Veyr::AdapterId(); }
    void cacheState() override {}
    void restoreState() override {}
    std::unique_ptr<Veyr::IFence> injectGpuFence() override { return std::make_unique<RecordingFence>(shared_from_this()); }
    std::shared_ptr<Veyr::ITexture> createTexture() override
    {
        // Affects createTexture only; createTextureFromPointer and makeRenderTexture still make
        // textures.
        if (noTextures)
            return nullptr;
        return makeTexture({0, 0});
    }
    std::shared_ptr<Veyr::ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) override
    {
        // Only the API tag of the given record is looked at. Anything but OpenGL, the tag
        // RecordingTexture itself uses, is refused.
        if (texture.graphicsAPI != Veyr_GraphicsAPI_OpenGL)
            Veyr::Details::throwInvalidTextureCast(Veyr_GraphicsAPI_OpenGL, texture.graphicsAPI);
        return makeTexture({0, 0});
    }
    std::shared_ptr<Veyr::IRenderTexture> createRenderTexture(int width, int height, Veyr::SharedTextureAccess,
                                                              const Veyr::RenderTargetOptions&,
                                                              const Veyr::TextureSharingOptions&) override
    {
        // Width and height are all that is used; access, options and sharing are ignored and the
        // result is not lockable.
        return makeRenderTexture({width, height}, false);
    }
    std::shared_ptr<Veyr::IRenderTexture> getSharedRenderTexture(Veyr::RenderTextureId, Veyr::SharedTextureAccess) override
    {
        return nullptr;
    }
    std::shared_ptr<Veyr::IEntity> createEntity() override
    {
        // Counted before the knob is tested, so refused requests count too.
        ++entitiesAsked;
        if (noEntities)
            return nullptr;
        return std::make_shared<Veyr::IEntity>(shared_from_this());
    }
    std::shared_ptr<Veyr::IMesh> createMeshFromVertices(std::vector<Veyr::Vertex> vertices, std::vector<int> indices) override
    {
        if (noMeshes)
            return nullptr;
        return std::make_shared<RecordingMesh>(shared_from_this(), std::move(vertices), std::move(indices));
    }
    std::shared_ptr<Veyr::IRenderTarget> createBackbufferImpl() override
    {
        if (!backbufferSize)
            return nullptr;
        // Only back buffers really made are counted; a request without a backbufferSize has
        // already returned null.
        ++backbuffersMade;
        return makeTarget(*backbufferSize, false);
    }

    // Typed makers for tests that need the recording side of an object.
    std::shared_ptr<RecordingTexture> makeTexture(glm::ivec2 size)
    {
        auto texture = std::make_shared<RecordingTexture>(shared_from_this(), size);
        // Copied at creation, so changing keepTextureImages later leaves existing textures as they
        // are.
        texture->keepImages = keepTextureImages;
        textures.push_back(texture);
        return texture;
    }
    std::shared_ptr<RecordingTarget> makeTarget(glm::ivec2 size, bool lockable)
    {
        return std::make_shared<RecordingTarget>(shared_from_this(), size, lockable, passes, draws);
    }
    std::shared_ptr<RecordingRenderTexture> makeRenderTexture(glm::ivec2 size, bool lockable)
    {
        // Built directly rather than through makeTexture, so it is not listed in textures and
        // ignores keepTextureImages.
        auto texture = std::make_shared<RecordingTexture>(shared_from_this(), size);
        return std::make_shared<RecordingRenderTexture>(
            shared_from_this(), Veyr::IRenderTexture::Construction{texture, Veyr::RenderTextureId()}, lockable, passes,
            draws);
    }

    // Knobs.
    Veyr::Optional<glm::ivec2> backbufferSize; // empty: no back buffer
    bool noMeshes = false;
    bool noTextures = false;
    bool noEntities = false;
    bool keepTextureImages = false;
    // Read through a reference at each draw, so it can be changed between frames.
    PassBehaviour passes;

    // Records.
    int backbuffersMade = 0;
    int entitiesAsked = 0;
    // Weak, so the list does not keep textures alive; entries of dead textures stay and lock to
    // null.
    std::vector<std::weak_ptr<RecordingTexture>> textures;
    std::vector<PassDrawRecord> draws;
};

} // namespace VeyrTest
