// The backend the compositor client's submission tests hand over through setBackend: the
// recording backend, whose render textures carry real exported ids (memfd memory served on a
// socket under RENDER_TEXTURE_PORTS_DIR), whose fences may allow deferred publication (and hold their waiter at a test's gate), and
// which keeps a journal of the calls and destructions the client's teardown order is read
// from. Knobs are plain fields set before use; one thread uses it at a time, like any backend.
#pragma once

#include "common/FileDescriptor.h"
#include "render/RecordingBackend.h"
#include "render/RenderTextureTestSupport.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VeyrTest {

// What the backend and the objects it made did, in order: "cacheState", "restoreState",
// "fence <n> waited", "fence <n> gone", "entity gone", "camera gone", "mesh gone",
// "pass <n> gone" (the pass made with render texture n), "texture <n> gone".
using SubmissionJournal = std::vector<std::string>;

struct SubmissionKnobs {
    bool noRenderTexture = false; // createRenderTexture gives nothing
    bool noPass = false;          // the render textures make no pass
    bool noTexture = false;       // createTextureFromPointer gives nothing
    bool throwOnTexture = false;  // createTextureFromPointer throws "device lost"
    bool deferringFences = false; // fences allow the publication to wait for the pose
    bool noFence = false;         // injectGpuFence gives nothing
    // Run by each fence's wait, on the waiting thread, before it returns; copied into the fence
    // when it is made.
    std::function<void()> fenceWait;
};

class SubmissionFence : public Veyr::IFence {
public:
    SubmissionFence(std::shared_ptr<Veyr::IRenderingBackend> backend, bool defers, int number,
                    std::shared_ptr<SubmissionJournal> journal, std::function<void()> onWait = {})
        : IFence(std::move(backend), defers), number_(number), journal_(std::move(journal)), onWait_(std::move(onWait))
    {
    }
    ~SubmissionFence() override { journal_->push_back("fence " + std::to_string(number_) + " gone"); }
    void wait() override
    {
        if (onWait_)
            onWait_();
        journal_->push_back("fence " + std::to_string(number_) + " waited");
    }

private:
    int number_;
    std::shared_ptr<SubmissionJournal> journal_;
    std::function<void()> onWait_;
};

class SubmissionEntity : public Veyr::IEntity {
public:
    SubmissionEntity(std::shared_ptr<Veyr::IRenderingBackend> backend, std::shared_ptr<SubmissionJournal> journal)
        : IEntity(std::move(backend)), journal_(std::move(journal))
    {
    }
    ~SubmissionEntity() override { journal_->push_back("entity gone"); }

private:
    std::shared_ptr<SubmissionJournal> journal_;
};

class SubmissionCamera : public Veyr::ICamera {
public:
    SubmissionCamera(std::shared_ptr<Veyr::IRenderingBackend> backend, const glm::mat4& projection,
                     Veyr::Optional<Veyr::Rect<int>> viewport, std::shared_ptr<SubmissionJournal> journal)
        : ICamera(std::move(backend), projection, viewport), journal_(std::move(journal))
    {
    }
    ~SubmissionCamera() { journal_->push_back("camera gone"); }

private:
    std::shared_ptr<SubmissionJournal> journal_;
};

class SubmissionMesh : public RecordingMesh {
public:
    SubmissionMesh(std::shared_ptr<Veyr::IRenderingBackend> backend, std::vector<Veyr::Vertex> v, std::vector<int> i,
                   std::shared_ptr<SubmissionJournal> journal)
        : RecordingMesh(std::move(backend), std::move(v), std::move(i)), journal_(std::move(journal))
    {
    }
    ~SubmissionMesh() override { journal_->push_back("mesh gone"); }

private:
    std::shared_ptr<SubmissionJournal> journal_;
};

class SubmissionPass : public RecordingPass {
public:
    SubmissionPass(std::shared_ptr<Veyr::IRenderTarget> target, PassBehaviour& behaviour,
                   std::vector<PassDrawRecord>& draws, int number, std::shared_ptr<SubmissionJournal> journal)
        : RecordingPass(std::move(target), behaviour, draws), number_(number), journal_(std::move(journal))
    {
    }
    ~SubmissionPass() override { journal_->push_back("pass " + std::to_string(number_) + " gone"); }

private:
    int number_;
    std::shared_ptr<SubmissionJournal> journal_;
};

// Render texture n of the backend (counted from 0 in the order made).
class SubmissionRenderTexture : public Veyr::IRenderTexture {
public:
    SubmissionRenderTexture(std::shared_ptr<Veyr::IRenderingBackend> backend, Construction construction,
                            PassBehaviour& behaviour, std::vector<PassDrawRecord>& draws, const SubmissionKnobs& knobs,
                            int number, std::shared_ptr<SubmissionJournal> journal)
        : IRenderTexture(std::move(backend), std::move(construction), false), behaviour_(behaviour), draws_(draws),
          knobs_(knobs), number_(number), journal_(std::move(journal))
    {
    }
    ~SubmissionRenderTexture() override { journal_->push_back("texture " + std::to_string(number_) + " gone"); }

    std::unique_ptr<Veyr::IRenderPass> createRenderPassImpl() override
    {
        if (knobs_.noPass)
            return nullptr;
        return std::make_unique<SubmissionPass>(shared_from_this(), behaviour_, draws_, number_, journal_);
    }

    int number() const { return number_; }

private:
    PassBehaviour& behaviour_;
    std::vector<PassDrawRecord>& draws_;
    const SubmissionKnobs& knobs_;
    int number_;
    std::shared_ptr<SubmissionJournal> journal_;
};

// The size asked of createRenderTexture, in the order asked.
struct RenderTextureRequest {
    int width;
    int height;
    Veyr::SharedTextureAccess access;
};

class SubmissionBackend : public RecordingBackend {
public:
    // The largest texture side the backend makes, as a device's image limit.
    static constexpr int kMaxSide = 16384;

    explicit SubmissionBackend(Veyr::AppLifecycleManager& lifecycle, bool flipTextureY = false)
        : RecordingBackend(lifecycle, Veyr::BackendType::NonHMD, nullptr, flipTextureY)
    {
    }

    void cacheState() override
    {
        ++cacheStates;
        journal->push_back("cacheState");
    }
    void restoreState() override
    {
        ++restoreStates;
        journal->push_back("restoreState");
    }
    std::unique_ptr<Veyr::IFence> injectGpuFence() override
    {
        if (knobs.noFence)
            return nullptr;
        return std::make_unique<SubmissionFence>(shared_from_this(), knobs.deferringFences, fencesMade++, journal,
                                                 knobs.fenceWait);
    }
    // Takes OpenGL records, like its base; a texture of another API throws the cast error.
    std::shared_ptr<Veyr::ITexture> createTextureFromPointer(const Veyr_CompositorTexture& texture) override
    {
        if (knobs.throwOnTexture)
            throw std::runtime_error("device lost");
        if (knobs.noTexture)
            return nullptr;
        return RecordingBackend::createTextureFromPointer(texture);
    }
    // A size past what the device holds (or not positive) is refused with an empty result.
    std::shared_ptr<Veyr::IRenderTexture> createRenderTexture(int width, int height, Veyr::SharedTextureAccess access,
                                                              const Veyr::RenderTargetOptions&,
                                                              const Veyr::TextureSharingOptions&) override
    {
        renderTextureRequests.push_back(RenderTextureRequest{width, height, access});
        if (knobs.noRenderTexture || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
            return nullptr;
#ifdef VEYR_PLATFORM_MACOS
        // A surface of the size, named by its number.
        Veyr::RenderTextureId id(glm::ivec2(width, height));
#else
        Veyr::RenderTextureId id(lifecycleManager(), Veyr::FileDescriptor(makePatternMemory()), kTextureMemorySize,
                                 {width, height});
#endif
        auto texture = std::make_shared<RecordingTexture>(shared_from_this(), glm::ivec2(width, height));
        auto made = std::make_shared<SubmissionRenderTexture>(
            shared_from_this(), Veyr::IRenderTexture::Construction{texture, std::move(id)}, passes, draws, knobs,
            renderTexturesMade++, journal);
        renderTextures.push_back(made);
        return made;
    }
    std::shared_ptr<Veyr::IEntity> createEntity() override
    {
        ++entitiesAsked;
        if (noEntities)
            return nullptr;
        return std::make_shared<SubmissionEntity>(shared_from_this(), journal);
    }
    std::shared_ptr<Veyr::ICamera> createCamera(const glm::mat4& projection,
                                                Veyr::Optional<Veyr::Rect<int>> viewport) override
    {
        ++camerasMade;
        return std::make_shared<SubmissionCamera>(shared_from_this(), projection, viewport, journal);
    }
    std::shared_ptr<Veyr::IMesh> createMeshFromVertices(std::vector<Veyr::Vertex> vertices,
                                                        std::vector<int> indices) override
    {
        if (noMeshes)
            return nullptr;
        auto mesh = std::make_shared<SubmissionMesh>(shared_from_this(), std::move(vertices), std::move(indices), journal);
        meshes.push_back(mesh);
        return mesh;
    }

    SubmissionKnobs knobs;

    // Records.
    std::shared_ptr<SubmissionJournal> journal = std::make_shared<SubmissionJournal>();
    int cacheStates = 0;
    int restoreStates = 0;
    int fencesMade = 0;
    int camerasMade = 0;
    int renderTexturesMade = 0;
    std::vector<RenderTextureRequest> renderTextureRequests;
    std::vector<std::weak_ptr<SubmissionRenderTexture>> renderTextures;
    std::vector<std::weak_ptr<SubmissionMesh>> meshes;
};

} // namespace VeyrTest
