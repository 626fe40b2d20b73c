// ctest-labels: unit
// The mirror against the simulated compositor in this process: the mirror layer, its two
// textures named in the block, the ready-mark handshake, the block lock around each read, and
// veyr_c_0 on a client behind a handle, with the submission tests' backend given through
// setBackend.
#include "CompositorFixture.h"
#include "SubmissionBackend.h"

#include "client/capi/HandleRegistry.h"
#include "client/capi/HiddenEntryPoints.h"
#include "common/TextBuilder.h"

#include <cstring>
#include <limits>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr int32_t kMirrorType = -65536;

// The message of what the call throws; empty when it throws nothing.
template <class Call>
std::string thrownBy(Call&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

class CompositorMirrorTest : public CompositorFixture {
protected:
    CompositorMirrorTest()
    {
        Config<ConfigKeys::renderTexturePortsDir>::set(home_.path() + "/");
        // The test plays the compositor's side of the mirror itself (the ready marks); the
        // compositor must not read or render the test backend's textures beside it.
        Sim::Options options;
        options.socketPath = socketPath_;
        options.logRequests = false;
        options.readFrames = false;
        compositor_ = std::make_unique<Sim::SimCompositor>(options);
        backend_ = std::make_shared<SubmissionBackend>(*alm_);
    }

    ~CompositorMirrorTest() override
    {
        endHandle();
        backend_.reset();
    }

    // A client behind a compositor handle, connected.
    VeyrCompositorClient& makeHandle()
    {
        auto client = std::make_shared<VeyrCompositorClient>(*alm_, false);
        handle_ = registerCompositor(client);
        mirrorClient_ = client.get();
        if (!compositor_->running())
            compositor_->start();
        EXPECT_TRUE(eventually([&] { return client->isReady(); })) << "the client never connected";
        return *client;
    }

    void endHandle()
    {
        if (handle_)
            unregisterCompositor(handle_).reset();
        handle_ = nullptr;
        mirrorClient_ = nullptr;
    }

    Veyr_ErrorCode mirror(Veyr_CompositorTexture* out, int32_t* width = nullptr, int32_t* height = nullptr)
    {
        return veyr_c_0(handle_, out, width, height);
    }

    // The mirror layer as the compositor was asked for it (the last such request).
    std::vector<CompositorClientRequest> mirrorRegistrations() const
    {
        std::vector<CompositorClientRequest> found;
        for (auto& request : received(NEW_CLIENT))
            if (request.has_clientguid() && request.clientinfo().clienttype() == kMirrorType)
                found.push_back(request);
        return found;
    }

    // The client's only mirror-type layer.
    std::shared_ptr<ClientLayerInfo> mirrorLayer(VeyrCompositorClient& client) const
    {
        auto table = client.data().layers.lock();
        for (auto& entry : table->layers)
            if (entry.second->createInfo.type == kMirrorType)
                return entry.second;
        return nullptr;
    }

    static std::string recordText(const RenderTextureIdSharedMem& record)
    {
        return std::string(reinterpret_cast<const char*>(&record), sizeof record);
    }

    bool loggedError(const std::string& text) const { return log_->contains(LogLevel::Error, text); }

    std::shared_ptr<SubmissionBackend> backend_;
    Veyr_Compositor handle_ = nullptr;
    VeyrCompositorClient* mirrorClient_ = nullptr;
};

TEST_F(CompositorMirrorTest, FirstCallMakesTheLayerAndWaitsForABackend)
{
    VeyrCompositorClient& client = makeHandle();
    Veyr_VulkanTexture out{};
    EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_Compositor_NotSwapped);
    const auto registrations = mirrorRegistrations();
    ASSERT_EQ(registrations.size(), 1u);
    const auto& info = registrations[0].clientinfo();
    EXPECT_FALSE(info.disabletimewarp() || info.disableblending() || info.disablefading() || info.disabledistortion());
    EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_Compositor_NotSwapped);
    EXPECT_EQ(mirrorRegistrations().size(), 1u) << "the layer is made once";
    EXPECT_TRUE(backend_->renderTextureRequests.empty());
    EXPECT_EQ(mirror(nullptr), Veyr_ErrorCode_API_NullOutPointersOnly);
    (void)client;
}

TEST_F(CompositorMirrorTest, TexturesAreTwiceTheLayerWideAndNamedInTheBlock)
{
    compositor_->setResolution(320, 200);
    VeyrCompositorClient& client = makeHandle();
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_Compositor_NotSwapped);
    client.setBackend(backend_.get());

    int32_t width = 0, height = 0;
    ASSERT_EQ(mirror(&out.header, &width, &height), Veyr_ErrorCode_None);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 200);
    EXPECT_EQ(out.header.graphicsAPI, Veyr_GraphicsAPI_OpenGL) << "the backend's own record";
    ASSERT_EQ(backend_->renderTextureRequests.size(), 2u);
    for (const RenderTextureRequest& request : backend_->renderTextureRequests) {
        EXPECT_EQ(request.width, 640);
        EXPECT_EQ(request.height, 200);
        EXPECT_EQ(request.access, SharedTextureAccess::Write);
    }

    std::shared_ptr<ClientLayerInfo> layer = mirrorLayer(client);
    ASSERT_TRUE(layer);
    const auto* bytes = reinterpret_cast<const unsigned char*>(layer->block);
    for (int buffer = 0; buffer < 2; ++buffer) {
        auto texture = backend_->renderTextures[buffer].lock();
        ASSERT_TRUE(texture);
        const RenderTextureIdSharedMem record = texture->id().toSharedMem();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 248 * buffer), 128), recordText(record))
            << "buffer " << buffer;
    }
    EXPECT_FALSE(layer->locked) << "every call unlocks";

    // Later reads reuse the textures; the sizes may be left out; a tagged record is refused.
    Veyr_VulkanTexture again{};
    EXPECT_EQ(mirror(&again.header), Veyr_ErrorCode_None);
    again.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    EXPECT_EQ(mirror(&again.header, &width, &height), Veyr_ErrorCode_Compositor_UnableToUseTexture);
    EXPECT_EQ(backend_->renderTextureRequests.size(), 2u);
    EXPECT_FALSE(layer->locked);
    EXPECT_EQ(loadBufferIndex(*layer->block), 0) << "reading the mirror publishes nothing";
}

// The compositor marks the buffer it rendered; the client switches to it once and clears the
// mark of the buffer it leaves, so that the compositor may render there next.
TEST_F(CompositorMirrorTest, ReadyMarkOnTheOtherBufferSwitchesOnce)
{
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    // Each read with a fresh record, tagged 0.
    auto read = [&] {
        Veyr_VulkanTexture out{};
        return mirror(&out.header);
    };
    ASSERT_EQ(read(), Veyr_ErrorCode_None);
    std::shared_ptr<ClientLayerInfo> layer = mirrorLayer(client);
    ASSERT_TRUE(layer);
    const int id = [&] {
        auto table = client.data().layers.lock();
        for (auto& entry : table->layers)
            if (entry.second == layer)
                return entry.first;
        return 0;
    }();
    CompositorLayerSharedMem& block = *layer->block;
    auto textureOf = [&](int buffer) { return backend_->renderTextures[buffer].lock()->getTexture(); };

    block.eyes[0][0].frameNumber = 1;
    block.eyes[0][1].frameNumber = 1;
    client.lock(id);
    EXPECT_EQ(client.getMirrorTexture(id), textureOf(1));
    client.unlock(id);
    EXPECT_EQ(loadBufferIndex(block), 1);
    EXPECT_EQ(block.eyes[0][0].frameNumber, 0) << "the mark of the buffer left is cleared";
    EXPECT_EQ(block.eyes[0][1].frameNumber, 1);

    EXPECT_EQ(read(), Veyr_ErrorCode_None);
    EXPECT_EQ(loadBufferIndex(block), 1) << "no new mark: the same buffer";

    block.eyes[0][0].frameNumber = 1;
    EXPECT_EQ(read(), Veyr_ErrorCode_None);
    EXPECT_EQ(loadBufferIndex(block), 0);
    EXPECT_EQ(block.eyes[0][1].frameNumber, 0);

    // An index no buffer has is the compositor's fault, reported, and the lock still goes.
    block.bufferIndex = 2;
    EXPECT_EQ(read(), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(loggedError("Unknown error: out of range index: 2"));
    EXPECT_FALSE(layer->locked);
    block.bufferIndex = 0;
    EXPECT_EQ(read(), Veyr_ErrorCode_None);
}

TEST_F(CompositorMirrorTest, LockUnlockAndTheirRefusals)
{
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_None);
    const int mirrorId = 1;
    ASSERT_EQ(mirrorLayer(client)->createInfo.type, kMirrorType);
    VeyrCompositorLayerCreateInfo base;
    Veyr_CompositorLayer baseLayer{};
    client.createLayer(base, baseLayer);
    ASSERT_EQ(baseLayer.layerId, 2);
    CompositorLayerSharedMem& mirrorBlock = *mirrorLayer(client)->block;
    CompositorLayerSharedMem& baseBlock = *client.data().layers.lock()->layerById(2)->block;

    EXPECT_EQ(thrownBy([&] { client.getMirrorTexture(mirrorId); }), "layer not locked");
    client.lock(2);
    EXPECT_EQ(thrownBy([&] { client.getMirrorTexture(2); }), "layer is not a mirror");
    client.unlock(2);
    EXPECT_EQ(loadBufferIndex(baseBlock), 1) << "unlocking a base layer publishes its buffer";
    client.lock(mirrorId);
    client.unlock(mirrorId);
    EXPECT_EQ(loadBufferIndex(mirrorBlock), 0) << "unlocking the mirror changes nothing";
    EXPECT_EQ(thrownBy([&] { client.unlock(mirrorId); }), "layer not locked");
    EXPECT_EQ(thrownBy([&] { client.lock(9); }), "Layer with id 9 not found");
}

// A stuck block lock makes the mirror call fail, after a bounded wait that holds no lock the
// other calls need.
TEST_F(CompositorMirrorTest, StuckBlockLockFailsTheReadAlone)
{
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_None);
    ASSERT_TRUE(compositor_->holdBlockLock(mirrorLayer(client)->guid, std::chrono::milliseconds(3000)));

    // The reader fails and tries again, waiting out the bound each time, for a second and a
    // half at most; meanwhile this thread makes a call that takes the layer table's lock every
    // 10 ms. Were the table locked through each wait, each call would wait for the reader's
    // try to end, and twenty of them could not be done before the reader gives up.
    std::atomic<bool> stopReader{false};
    std::atomic<bool> readerDone{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (!stopReader && std::chrono::steady_clock::now() < end) {
            Veyr_VulkanTexture texture{};
            if (mirror(&texture.header) == Veyr_ErrorCode_UnknownError)
                ++failures;
        }
        readerDone = true;
    });
    EXPECT_TRUE(loggedPrefix(LogLevel::Error, "Unknown error: Layer block lock not taken within"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(client.deleteLayer(42), Veyr_ErrorCode_API_NotRegistered);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(readerDone.load()) << "the other calls waited for the reader's block lock";
    stopReader = true;
    reader.join();
    EXPECT_GT(failures.load(), 0);
    EXPECT_FALSE(mirrorLayer(client)->locked);
}

// The mirror belongs to its client: a later compositor of the process makes its own layer and
// never takes a dead client's id for it.
TEST_F(CompositorMirrorTest, NewCompositorGetsANewMirrorLayer)
{
    makeHandle();
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_Compositor_NotSwapped);
    endHandle();

    VeyrCompositorClient& client = makeHandle();
    VeyrCompositorLayerCreateInfo base;
    Veyr_CompositorLayer baseLayer{};
    client.createLayer(base, baseLayer);
    ASSERT_EQ(baseLayer.layerId, 1) << "the id the first client's mirror had";
    client.setBackend(backend_.get());
    int32_t width = 0;
    EXPECT_EQ(mirror(&out.header, &width), Veyr_ErrorCode_None);
    EXPECT_EQ(mirrorRegistrations().size(), 2u);
    ASSERT_TRUE(mirrorLayer(client));
    EXPECT_EQ(client.data().mirrorLayer.layerId, 2);
    EXPECT_EQ(loadBufferIndex(*client.data().layers.lock()->layerById(1)->block), 0) << "the base layer untouched";
}

// The application's deleteLayer took the mirror's layer by its id, and every mirror call failed after it.
TEST_F(CompositorMirrorTest, ApplicationCannotDeleteTheMirrorsLayer)
{
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_None);
    const int32_t mirrorId = client.data().mirrorLayer.layerId;
    ASSERT_NE(mirrorId, 0);
    const Veyr_CompositorLayerCreateInfo info{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false, false};
    Veyr_CompositorLayer own{};
    ASSERT_EQ(veyr_Compositor_createLayer(handle_, &info, &own), Veyr_ErrorCode_None);
    ASSERT_NE(own.layerId, 0);
    const size_t deletions = received(OBSOLETE_CLIENT).size();

    EXPECT_EQ(veyr_Compositor_deleteLayer(handle_, mirrorId), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(loggedError("DeleteLayer: Layer with id " + std::to_string(mirrorId) +
                            " was not made by the application"));
    EXPECT_EQ(received(OBSOLETE_CLIENT).size(), deletions) << "the compositor was told to drop the mirror";
    ASSERT_TRUE(mirrorLayer(client));
    EXPECT_EQ(mirrorLayer(client)->guid, mirrorRegistrations().back().clientguid());
    for (int i = 0; i < 3; ++i) {
        out = Veyr_VulkanTexture{};
        EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_None) << "call " << i << " after the refused deletion";
    }
    EXPECT_EQ(mirrorRegistrations().size(), 1u);
    // The application's own layers it still deletes; an id no layer has is still unknown.
    EXPECT_EQ(veyr_Compositor_deleteLayer(handle_, own.layerId), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Compositor_deleteLayer(handle_, own.layerId), Veyr_ErrorCode_API_NotRegistered);
}

// A mirror whose layer had gone from its client failed for good ("Layer with id 1 not found").
TEST_F(CompositorMirrorTest, MirrorWhoseLayerWentMakesANewOne)
{
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    Veyr_VulkanTexture out{};
    ASSERT_EQ(mirror(&out.header), Veyr_ErrorCode_None);
    const int32_t first = client.data().mirrorLayer.layerId;
    const size_t texturesMade = backend_->renderTextureRequests.size();
    // The client's own deletion, as the runtime's programs reach it, is not refused.
    ASSERT_EQ(client.deleteLayer(first), Veyr_ErrorCode_None);

    out = Veyr_VulkanTexture{};
    int32_t width = 0;
    EXPECT_EQ(mirror(&out.header, &width), Veyr_ErrorCode_None);
    const int32_t second = client.data().mirrorLayer.layerId;
    EXPECT_NE(second, first);
    EXPECT_EQ(mirrorRegistrations().size(), 2u);
    ASSERT_TRUE(mirrorLayer(client));
    EXPECT_EQ(backend_->renderTextureRequests.size(), texturesMade + 2) << "the new layer's two textures";
    EXPECT_GT(width, 0);
    out = Veyr_VulkanTexture{};
    EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_None);
    EXPECT_EQ(mirrorRegistrations().size(), 2u) << "made once more, not at every call";
}

// The per-eye width comes from the compositor's block: doubling it must not overflow, and a
// size the backend refuses is an error code; both leave the next call to try again.
TEST_F(CompositorMirrorTest, UnusableSizesGiveErrorCodes)
{
    compositor_->setResolution(std::numeric_limits<int32_t>::max() / 2 + 1, 8);
    VeyrCompositorClient& client = makeHandle();
    client.setBackend(backend_.get());
    Veyr_VulkanTexture out{};
    EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(backend_->renderTextureRequests.empty()) << "an overflowed width reached the backend";
    EXPECT_FALSE(mirrorLayer(client)->locked);

    compositor_->setResolution(16, 8);
    Veyr_CompositorLayer other{};
    client.createLayer(VeyrCompositorLayerCreateInfo{}, other);
    backend_->knobs.noRenderTexture = true;
    EXPECT_EQ(mirror(&out.header), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(loggedError("Unknown error: unable to create render textures"));
    backend_->knobs.noRenderTexture = false;
    int32_t width = 0;
    EXPECT_EQ(mirror(&out.header, &width), Veyr_ErrorCode_None);
    EXPECT_EQ(width, 32) << "the most recently created layer's width, doubled";
}

} // namespace
