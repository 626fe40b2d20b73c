// ctest-labels: unit
// Frame submission through the test backend into real layer blocks of the simulated
// compositor: the eye records as the compositor reads them, when a layer is published, the
// shared drawing objects, every refusal with its code and line, the deferred publication, the
// choice of backend and the order in which the client releases the backend's objects.
#include "SubmissionFixture.h"

#include "support/Thrown.h"

#include <chrono>
#include <cstdlib>

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The pose fields of a record at the compositor's offsets, in the order the record holds them.
std::vector<float> recordPoseFloats(const BlockView& view, size_t record)
{
    std::vector<float> v;
    for (size_t offset = Layout::EyeRecord::orientation; offset < Layout::EyeRecord::acceleration + 12; offset += 4)
        v.push_back(view.at<float>(record + offset));
    return v;
}

std::vector<float> poseFloatsWithoutStanding(const Veyr_Pose& p)
{
    return {p.orientation.x,         p.orientation.y,         p.orientation.z,         p.orientation.w,
            p.angularVelocity.x,     p.angularVelocity.y,     p.angularVelocity.z,     p.angularAcceleration.x,
            p.angularAcceleration.y, p.angularAcceleration.z, p.position.x,            p.position.y,
            p.position.z,            p.velocity.x,            p.velocity.y,            p.velocity.z,
            p.acceleration.x,        p.acceleration.y,        p.acceleration.z};
}

using SubmissionTest = SubmissionFixture;

} // namespace

// Left alone publishes nothing; the right completes the layer and flips its index once. The
// records carry texture, frame number, time, zero and pose where the compositor reads them.
TEST_F(SubmissionTest, LeftThenRightPublishesOnceWithFullRecords)
{
    const int32_t id = ready();
    auto view = block();

    const int64_t before = nowNs();
    ASSERT_EQ(submit(submitInfo(id, &gl_, nullptr, kWholeTexture, kWholeTexture, 41)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->index(), 0);
    ASSERT_EQ(submit(submitInfo(id, nullptr, &gl_, kWholeTexture, kWholeTexture, 42)), Veyr_ErrorCode_None);
    const int64_t after = nowNs();
    EXPECT_EQ(view->index(), 1);
    EXPECT_EQ(backend_->fencesMade, 1) << "one group, one fence";

    struct Expected {
        int eye;
        int64_t frame;
        uint64_t poseId;
        int texture;
    };
    for (const Expected& e : {Expected{0, 1, 41, 0}, Expected{1, 2, 42, 1}}) {
        SCOPED_TRACE(e.eye);
        const size_t record = view->record(e.eye, 0);
        const std::string rt = view->textureRecord(e.eye, 0);
        EXPECT_EQ(rt.substr(0, 3), std::string("RT\0", 3));
        EXPECT_NE(rt[3], 0);
        EXPECT_EQ(rt, textureRecordOf(e.texture));
        EXPECT_EQ(view->frameNumber(e.eye, 0), e.frame);
        const int64_t time = view->at<int64_t>(record + Layout::EyeRecord::submitTimeNs);
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
        EXPECT_EQ(view->at<int32_t>(record + Layout::EyeRecord::reserved), 0);
        EXPECT_EQ(view->at<uint64_t>(record + Layout::EyeRecord::poseId), e.poseId);
        EXPECT_EQ(view->at<uint64_t>(record + Layout::EyeRecord::poseTimestamp), e.poseId * 10 + 1);
        EXPECT_EQ(recordPoseFloats(*view, record), poseFloatsWithoutStanding(submissionPose(e.poseId)));
        // Nothing was written into the other buffer.
        EXPECT_EQ(view->frameNumber(e.eye, 1), 0);
    }
    ASSERT_EQ(backend_->renderTextureRequests.size(), 2u);
    EXPECT_EQ(backend_->renderTextureRequests[0].width, 1440);
    EXPECT_EQ(backend_->renderTextureRequests[0].height, 1600);
    EXPECT_EQ(backend_->renderTextureRequests[0].access, Veyr::SharedTextureAccess::Write);
}

// Both eyes in one call get consecutive frame numbers; with index 1 they land in the second
// buffer's records (248 and 744) and the index returns to 0; each buffer and eye has a texture
// of its own, made once.
TEST_F(SubmissionTest, BuffersAlternateAndTexturesAreReused)
{
    const int32_t id = ready();
    auto view = block();

    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->frameNumber(0, 0), 1);
    EXPECT_EQ(view->frameNumber(1, 0), 2);
    ASSERT_EQ(view->index(), 1);

    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(Layout::eyeRecord(0, 1), 248u);
    EXPECT_EQ(Layout::eyeRecord(1, 1), 744u);
    EXPECT_EQ(view->frameNumber(0, 1), 3);
    EXPECT_EQ(view->frameNumber(1, 1), 4);
    EXPECT_EQ(view->textureRecord(0, 1), textureRecordOf(2));
    EXPECT_EQ(view->textureRecord(1, 1), textureRecordOf(3));
    EXPECT_EQ(view->index(), 0);

    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->frameNumber(0, 0), 5);
    EXPECT_EQ(view->textureRecord(0, 0), textureRecordOf(0));
    EXPECT_EQ(backend_->renderTexturesMade, 4);
    EXPECT_EQ(backend_->entitiesAsked, 1);
    EXPECT_EQ(backend_->camerasMade, 1);
    // Every copy drew once into its texture.
    EXPECT_EQ(backend_->draws.size(), 6u);
    for (const auto& draw : backend_->draws) {
        EXPECT_EQ(draw.action, Veyr::LoadAction::Discard);
        EXPECT_FALSE(draw.wait);
    }
}

// A second left before any right warns and lands on the same record; an unknown layer id is
// skipped while the others in the call are published.
TEST_F(SubmissionTest, RepeatedEyesAndUnknownLayers)
{
    const int32_t id = ready();
    auto view = block();

    ASSERT_EQ(submit(submitInfo(id, &gl_, nullptr)), Veyr_ErrorCode_None);
    EXPECT_EQ(log_->count("Multiple left buffers submitted without a right buffer"), 0u);
    ASSERT_EQ(submit(submitInfo(id, &gl_, nullptr, kWholeTexture, kWholeTexture, 9)), Veyr_ErrorCode_None);
    EXPECT_TRUE(logged(LogLevel::Warning, "Multiple left buffers submitted without a right buffer"));
    EXPECT_EQ(view->index(), 0);
    EXPECT_EQ(view->frameNumber(0, 0), 2);
    EXPECT_EQ(view->at<uint64_t>(view->record(0, 0) + Layout::EyeRecord::poseId), 9u);
    EXPECT_EQ(backend_->renderTexturesMade, 1);

    ASSERT_EQ(submit(submitInfo(id, nullptr, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(view->index(), 1);
    ASSERT_EQ(submit(submitInfo(id, nullptr, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(log_->count("Multiple right buffers submitted without a left buffer"), 0u);
    ASSERT_EQ(submit(submitInfo(id, nullptr, &gl_)), Veyr_ErrorCode_None);
    EXPECT_TRUE(logged(LogLevel::Warning, "Multiple right buffers submitted without a left buffer"));
    EXPECT_EQ(view->index(), 1);

    // The pending right of the last call completes with this left; the unknown id goes by.
    const Veyr_CompositorLayerSubmitInfo group[] = {submitInfo(999, &gl_, &gl_), submitInfo(id, &gl_, nullptr)};
    ASSERT_EQ(client_->submitGroup(group, 2), Veyr_ErrorCode_None);
    EXPECT_TRUE(logged(LogLevel::Warning, "Invalid layerId (999) provided to group submit."));
    EXPECT_EQ(view->index(), 0);
}

// Several layers in one call are published together, behind one fence.
TEST_F(SubmissionTest, OneGroupForSeveralLayers)
{
    const int32_t first = ready();
    const int32_t second = createLayer().layerId;
    auto a = block(0);
    auto b = block(1);
    const Veyr_CompositorLayerSubmitInfo group[] = {submitInfo(first, &gl_, &gl_), submitInfo(second, &gl_, &gl_)};
    ASSERT_EQ(client_->submitGroup(group, 2), Veyr_ErrorCode_None);
    EXPECT_EQ(a->index(), 1);
    EXPECT_EQ(b->index(), 1);
    EXPECT_EQ(backend_->fencesMade, 1);
    EXPECT_EQ(backend_->restoreStates, 1);
    // Each copy's pass goes at once; the CPU waits once, on the group's fence.
    EXPECT_EQ(*backend_->journal,
              (SubmissionJournal{"cacheState", "pass 0 gone", "pass 1 gone", "pass 2 gone", "pass 3 gone",
                                 "fence 0 waited", "fence 0 gone", "restoreState"}));
}

// A layer named by several entries of one call is published once: its buffer index flips once
// per submit, however many times it is listed, and the last entry's copies stand.
TEST_F(SubmissionTest, LayerListedSeveralTimesFlipsOncePerSubmit)
{
    const int32_t id = ready();
    auto view = block();
    uint8_t expected = 0;
    uint64_t poseId = 100;
    for (size_t times : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(times);
        std::vector<Veyr_CompositorLayerSubmitInfo> group;
        for (size_t i = 0; i < times; ++i)
            group.push_back(submitInfo(id, &gl_, &gl_, kWholeTexture, kWholeTexture, ++poseId));
        const int written = view->index();
        ASSERT_EQ(client_->submitGroup(group.data(), group.size()), Veyr_ErrorCode_None);
        expected ^= 1;
        EXPECT_EQ(view->index(), expected);
        for (int eye : {0, 1})
            EXPECT_EQ(view->at<uint64_t>(view->record(eye, written) + Layout::EyeRecord::poseId), poseId);
    }
}

// Rectangle meshes are cached per bounds; a backend whose texture origin is at the bottom gets
// them with top and bottom swapped.
TEST_F(SubmissionTest, MeshesPerBoundsAndTextureOrigin)
{
    const Veyr_TextureBounds leftHalf{0, 0, 0.5f, 1};
    const Veyr_TextureBounds band{0.1f, 0.2f, 0.6f, 0.7f};
    // What the backends make for a rectangle, to compare with what submission asked for.
    auto reference = std::make_shared<SubmissionBackend>(*alm_);
    auto tex = [&](Veyr::Rect<float> rect) {
        auto mesh = std::dynamic_pointer_cast<RecordingMesh>(reference->createRectangleMesh(rect));
        std::vector<float> v;
        for (const auto& vertex : mesh->vertices) {
            v.push_back(vertex.tex.x);
            v.push_back(vertex.tex.y);
        }
        return v;
    };
    auto texOf = [](const std::shared_ptr<SubmissionMesh>& mesh) {
        std::vector<float> v;
        for (const auto& vertex : mesh->vertices) {
            v.push_back(vertex.tex.x);
            v.push_back(vertex.tex.y);
        }
        return v;
    };
    ASSERT_NE(tex({0.1f, 0.2f, 0.6f, 0.7f}), tex({0.1f, 0.7f, 0.6f, 0.2f}));

    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped);
        backend_ = std::make_shared<SubmissionBackend>(*alm_, flipped);
        const int32_t id = ready();
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, leftHalf, kWholeTexture)), Veyr_ErrorCode_None);
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, leftHalf, band)), Veyr_ErrorCode_None);
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, band, kWholeTexture)), Veyr_ErrorCode_None);
        ASSERT_EQ(backend_->meshes.size(), 3u) << "one mesh per distinct bounds";
        auto bandMesh = backend_->meshes[2].lock();
        ASSERT_TRUE(bandMesh);
        if (flipped)
            EXPECT_EQ(texOf(bandMesh), tex({0.1f, 0.7f, 0.6f, 0.2f}));
        else
            EXPECT_EQ(texOf(bandMesh), tex({0.1f, 0.2f, 0.6f, 0.7f}));
        client_.reset();
    }
}

// Each way a submission fails: its code, its line, and the application's graphics state saved
// and restored exactly once per call whenever the backend was reached.
class SubmissionFailureTest;

struct FailureCase {
    std::string name;
    std::function<void(SubmissionFailureTest&)> arrange; // before the layer is made
    bool useReady;                                       // false: arrange makes the client itself
    std::function<Veyr_ErrorCode(SubmissionFailureTest&, int32_t)> run;
    Veyr_ErrorCode expected;
    LogLevel level;
    std::string linePrefix; // empty: no line of submission's own
    int restores;
};

// Names the case in test output.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SubmissionFailureTest : public SubmissionFixture, public ::testing::WithParamInterface<FailureCase> {
public:
    using SubmissionFixture::backend_;
    using SubmissionFixture::client_;
    using SubmissionFixture::compositor_;
    using SubmissionFixture::connect;
    using SubmissionFixture::createLayer;
    using SubmissionFixture::gl_;
    using SubmissionFixture::makeClient;
};

namespace {

const Veyr_VulkanTexture kVulkanTexture = [] {
    Veyr_VulkanTexture t{};
    t.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    return t;
}();

Veyr_ErrorCode submitBoth(SubmissionFailureTest& f, int32_t id)
{
    const auto info = submitInfo(id, &f.gl_, &f.gl_);
    return f.client_->submitGroup(&info, 1);
}

const FailureCase kFailures[] = {
    {"NoEntries", nullptr, true,
     [](SubmissionFailureTest& f, int32_t id) {
         const auto info = submitInfo(id, &f.gl_, &f.gl_);
         return f.client_->submitGroup(&info, 0);
     },
     Veyr_ErrorCode_API_InvalidArgument, LogLevel::Warning, "Group submitted with layerCount set to 0.", 0},
    {"NullArray", nullptr, true, [](SubmissionFailureTest& f, int32_t) { return f.client_->submitGroup(nullptr, 1); },
     Veyr_ErrorCode_API_NullInPointer, LogLevel::Warning, "VeyrCompositorClient::submitGroup called with null", 0},
    {"Disconnected",
     [](SubmissionFailureTest& f) {
         f.makeClient();
         f.client_->setBackend(f.backend_.get());
     },
     false, submitBoth, Veyr_ErrorCode_Compositor_DisconnectedFromRuntime, LogLevel::Warning, "", 0},
    // Without setBackend the texture chooses the backend, and Linux borrows no OpenGL one.
    {"NoBackendForAnOpenGLTexture",
     [](SubmissionFailureTest& f) {
         f.makeClient();
         f.connect();
     },
     false, [](SubmissionFailureTest& f, int32_t) { return submitBoth(f, f.createLayer().layerId); },
     Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext, LogLevel::Error, "", 0},
    {"TextureRefused", [](SubmissionFailureTest& f) { f.backend_->knobs.noTexture = true; }, true, submitBoth,
     Veyr_ErrorCode_Compositor_UnableToUseTexture, LogLevel::Error, "", 1},
    {"NoRenderTexture", [](SubmissionFailureTest& f) { f.backend_->knobs.noRenderTexture = true; }, true, submitBoth,
     Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice, LogLevel::Error, "Unable to create shared render texture",
     1},
    // The compositor's block asks for a size the device does not hold.
    {"LayerSizeRefused",
     [](SubmissionFailureTest& f) { f.compositor_->setResolution(SubmissionBackend::kMaxSide * 4, 1600); }, true,
     submitBoth,
     Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice, LogLevel::Error, "Unable to create shared render texture",
     1},
    {"NoPass", [](SubmissionFailureTest& f) { f.backend_->knobs.noPass = true; }, true, submitBoth,
     Veyr_ErrorCode_UnknownError, LogLevel::Error, "Error submitting: Error creating render pass: ", 1},
    {"TextureThrows", [](SubmissionFailureTest& f) { f.backend_->knobs.throwOnTexture = true; }, true, submitBoth,
     Veyr_ErrorCode_UnknownError, LogLevel::Error, "Error submitting: device lost", 1},
    // The left eye is copied, the right fails: still one restore for the call.
    {"RightEyeOfAnotherApi", nullptr, true,
     [](SubmissionFailureTest& f, int32_t id) {
         const auto info = submitInfo(id, &f.gl_, &kVulkanTexture);
         return f.client_->submitGroup(&info, 1);
     },
     Veyr_ErrorCode_UnknownError, LogLevel::Error, "Error submitting: ", 1},
};

} // namespace

TEST_P(SubmissionFailureTest, CodeLineAndOneRestore)
{
    const FailureCase& c = GetParam();
    if (c.arrange && !c.useReady)
        c.arrange(*this);
    int32_t id = -1;
    if (c.useReady) {
        compositor_->start();
        if (c.arrange)
            c.arrange(*this); // before the layer, so that a resolution applies to it
        id = ready();
    }
    EXPECT_EQ(c.run(*this, id), c.expected);
    if (!c.linePrefix.empty()) {
        EXPECT_TRUE(loggedPrefix(c.level, c.linePrefix));
    } else {
        for (const auto& line : log_->messages()) {
            EXPECT_FALSE(line.second.rfind("Error submitting", 0) == 0 || line.second.rfind("Unable to", 0) == 0 ||
                         line.second.rfind("VeyrCompositorClient::submitGroup", 0) == 0)
                << line.second;
        }
    }
    EXPECT_EQ(backend_->cacheStates, c.restores);
    EXPECT_EQ(backend_->restoreStates, c.restores);
    // Nothing was published.
    if (c.useReady) {
        EXPECT_EQ(block()->index(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, SubmissionFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// A buffer index the compositor corrupted selects nothing: the call fails before writing.
TEST_F(SubmissionTest, CorruptBufferIndexIsRefused)
{
    const int32_t id = ready();
    auto view = block();
    view->setIndex(7);
    EXPECT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(logged(LogLevel::Error, "Error submitting: invalid texture index: 7"));
    EXPECT_EQ(backend_->restoreStates, 1);
    EXPECT_EQ(backend_->renderTexturesMade, 0);
    for (int eye : {0, 1})
        for (int buffer : {0, 1})
            EXPECT_EQ(view->frameNumber(eye, buffer), 0);
    EXPECT_EQ(view->index(), 7);
}

// With fences that allow it and the key set, a group is published by the next render-pose wait
// after its fence; a group completed meanwhile is refused and leaves the index alone.
TEST_F(SubmissionTest, DeferredPublicationWaitsForThePoseWait)
{
    Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(true);
    backend_->knobs.deferringFences = true;
    const int32_t id = ready();
    auto view = block();

    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->index(), 0);
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"cacheState", "pass 0 gone", "pass 1 gone", "restoreState"}));

    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_Compositor_NotSwapped);
    EXPECT_TRUE(logged(LogLevel::Warning, "Submit was called without signaling to swap compositor buffers."));
    EXPECT_EQ(view->index(), 0);
    backend_->journal->clear();

    ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"fence 0 waited", "fence 0 gone"}));
    EXPECT_EQ(view->index(), 1);
    ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(view->index(), 1) << "published once";

    // The refused group's copies went into buffer 0, which the compositor now reads; the next
    // group goes to buffer 1 and is deferred again.
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->frameNumber(0, 1), 5);
    EXPECT_EQ(view->index(), 1);
}

// Without the key, a fence that would allow deferring is waited for and the group published at
// once.
TEST_F(SubmissionTest, DeferringNeedsTheKey)
{
    backend_->knobs.deferringFences = true;
    const int32_t id = ready();
    auto view = block();
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(view->index(), 1);
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"cacheState", "pass 0 gone", "pass 1 gone", "fence 0 waited",
                                                     "fence 0 gone", "restoreState"}));
}

TEST_F(SubmissionTest, SetBackendKeepsTheFirst)
{
    makeClient();
    EXPECT_FALSE(client_->hasBackend());
    EXPECT_EQ(thrownText([&] { client_->setBackend(nullptr); }), "no backend");
    EXPECT_FALSE(client_->hasBackend());
    client_->setBackend(backend_.get());
    EXPECT_TRUE(client_->hasBackend());
    EXPECT_EQ(thrownText([&] { client_->setBackend(backend_.get()); }), "<no exception>");
    auto other = std::make_shared<SubmissionBackend>(*alm_);
    EXPECT_EQ(thrownText([&] { client_->setBackend(other.get()); }), "Compositor client changing backends");

    // Submission draws with the first.
    connect();
    const int32_t id = createLayer().layerId;
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(backend_->restoreStates, 1);
    EXPECT_EQ(other->restoreStates, 0);
}

// At destruction the client saves the application's state, drops the drawing objects and the
// fence of a pending group, the shared textures (buffer 1 before 0, right before left, each
// pass before its texture), restores the state, and never runs the pending publication.
TEST_F(SubmissionTest, TeardownOrder)
{
    Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(true);
    const int32_t id = ready();
    auto view = block();
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, kWholeTexture, {0, 0, 0.5f, 1})), Veyr_ErrorCode_None);
    backend_->knobs.deferringFences = true;
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(view->index(), 1) << "the second group waits";
    backend_->journal->clear();

    client_.reset();
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"cacheState", "entity gone", "camera gone", "mesh gone",
                                                     "mesh gone", "fence 1 gone", "pass 3 gone", "texture 3 gone",
                                                     "pass 2 gone", "texture 2 gone", "pass 1 gone", "texture 1 gone",
                                                     "pass 0 gone", "texture 0 gone", "restoreState"}));
    EXPECT_EQ(view->index(), 1);
}
