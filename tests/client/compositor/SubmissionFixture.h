// A compositor client that submits through the submission test backend to the simulated
// compositor in this process, and a view of a layer's block mapped on its own, as the
// compositor maps it, read at the compositor's offsets.
#pragma once

#include "SimBlockLayout.h"
#include "client/compositor/CompositorFixture.h"
#include "client/compositor/SubmissionBackend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace VeyrTest {

namespace Layout = VeyrSim::Compositor::BlockLayout;

// A layer's block mapped read and write by its name, as the compositor maps it, or null. The
// mapping is the caller's (Layout::size bytes): a view unmaps it, a process standing in for the
// compositor may keep it for its life.
inline uint8_t* mapBlock(const std::string& name)
{
    const std::string path = name.empty() || name[0] == '/' ? name : "/" + name;
    const int fd = ::shm_open(path.c_str(), O_RDWR, 0);
    if (fd < 0)
        return nullptr;
    void* at = ::mmap(nullptr, Layout::size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
}

// The block of a layer through a mapping of its own: still readable after the client and the
// compositor have let the region go.
class BlockView {
public:
    explicit BlockView(const std::string& name) : bytes_(mapBlock(name)) {}
    ~BlockView()
    {
        if (bytes_)
            ::munmap(bytes_, Layout::size);
    }
    BlockView(const BlockView&) = delete;
    BlockView& operator=(const BlockView&) = delete;

    bool valid() const { return bytes_ != nullptr; }
    template <class T>
    T at(size_t offset) const
    {
        T value;
        std::memcpy(&value, bytes_ + offset, sizeof value);
        return value;
    }
    uint8_t index() const { return bytes_[Layout::bufferIndex]; }
    void setIndex(uint8_t value) { bytes_[Layout::bufferIndex] = value; }
    // Eye 0 left, 1 right.
    size_t record(int eye, int buffer) const { return Layout::eyeRecord(eye, buffer); }
    int64_t frameNumber(int eye, int buffer) const
    {
        return at<int64_t>(record(eye, buffer) + Layout::EyeRecord::frameNumber);
    }
    std::string textureRecord(int eye, int buffer) const
    {
        return std::string(reinterpret_cast<const char*>(bytes_ + record(eye, buffer)),
                           Layout::EyeRecord::renderTextureIdSize);
    }

private:
    uint8_t* bytes_ = nullptr;
};

inline Veyr_GLTexture glTexture(uint32_t id = 7)
{
    Veyr_GLTexture texture{};
    texture.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    texture.textureId = id;
    return texture;
}

inline Veyr_Pose submissionPose(uint64_t id)
{
    Veyr_Pose p{};
    p.id = id;
    p.timestamp = id * 10 + 1;
    p.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    p.angularVelocity = {1, 2, 3};
    p.angularAcceleration = {4, 5, 6};
    p.position = {7, 8, 9};
    p.standingPosition = {70, 80, 90};
    p.velocity = {10, 11, 12};
    p.acceleration = {13, 14, 15};
    return p;
}

constexpr Veyr_TextureBounds kWholeTexture{0, 0, 1, 1};

inline Veyr_CompositorLayerSubmitInfo submitInfo(int32_t layerId, const void* left, const void* right,
                                                 Veyr_TextureBounds leftBounds = kWholeTexture,
                                                 Veyr_TextureBounds rightBounds = kWholeTexture, uint64_t poseId = 1)
{
    Veyr_CompositorLayerSubmitInfo info{};
    info.layerId = layerId;
    info.pose = submissionPose(poseId);
    info.left = {static_cast<const Veyr_CompositorTexture*>(left), leftBounds};
    info.right = {static_cast<const Veyr_CompositorTexture*>(right), rightBounds};
    return info;
}

class SubmissionFixture : public CompositorFixture {
protected:
    explicit SubmissionFixture(const std::string& homeBelow = "")
        : CompositorFixture(homeBelow), backend_(std::make_shared<SubmissionBackend>(*alm_))
    {
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(home_.path() + "/");
    }
    // The client goes first: it draws with the backend until its destruction.
    ~SubmissionFixture() override { client_.reset(); }

    // A connected client drawing with the test backend.
    void connectDrawing(bool ownSharedMem = false)
    {
        makeClient(ownSharedMem);
        client_->setBackend(backend_.get());
        connect();
    }

    // A connected client drawing with the test backend, and one new layer of it.
    int32_t ready(bool ownSharedMem = false)
    {
        connectDrawing(ownSharedMem);
        return createLayer().layerId;
    }

    // The simulated compositor made again to read no frames, so that it stays away from the
    // blocks' locks: only a process of the test touches them besides the client.
    void useCompositorReadingNoFrames()
    {
        Sim::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        options.readFrames = false;
        compositor_ = std::make_unique<Sim::SimCompositor>(options);
    }

    // The block of the layer created n-th (from 0), as the compositor maps it. The compositor
    // lists its layers by their random GUIDs, so the order of creation comes from the requests.
    std::unique_ptr<BlockView> block(size_t n = 0) const
    {
        std::vector<std::string> created; // the process's own registration carries no GUID
        for (const auto& request : received(Veyr::NEW_CLIENT))
            if (!request.clientguid().empty())
                created.push_back(request.clientguid());
        EXPECT_LT(n, created.size());
        std::string name;
        for (const auto& layer : compositor_->layers())
            if (n < created.size() && layer.guid == created[n])
                name = layer.blockName;
        auto view = std::make_unique<BlockView>(name);
        EXPECT_TRUE(view->valid());
        return view;
    }

    Veyr_ErrorCode submit(const Veyr_CompositorLayerSubmitInfo& info) { return client_->submitGroup(&info, 1); }

    std::string textureRecordOf(int number) const
    {
        auto texture = backend_->renderTextures.at(static_cast<size_t>(number)).lock();
        if (!texture)
            return "<gone>";
        return recordBytes(texture->id().toSharedMem());
    }

    std::shared_ptr<SubmissionBackend> backend_;
    Veyr_GLTexture gl_ = glTexture();
};

} // namespace VeyrTest
