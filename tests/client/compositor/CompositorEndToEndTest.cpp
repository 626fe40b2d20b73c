// ctest-labels: vulkan
// The frame road from the application's device to the compositor in this process: what the
// compositor reads (pixels, frame numbers, pose, texture record), bounds, the reuse of the shared
// textures, and the submits that cannot work.
#include "EndToEndFixture.h"
#include "render/RenderTextureIdSharedMem.h"

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <vector>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

class CompositorEndToEndTest : public EndToEndFixture {};

TEST_F(CompositorEndToEndTest, CompositorReadsBothEyesTheRightWayUpWithFrameNumbersPoseAndRecord)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    const Veyr_Pose pose = testPose(77);
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ASSERT_EQ(submit(&left.record.header, &right.record.header, pose), Veyr_ErrorCode_None);
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();

    // Two eyes in one call: left n+1, right n+2.
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye == 0 ? "left" : "right");
        const auto image = frame(eye, eye + 1);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, kWidth);
        ASSERT_EQ(image->height, kHeight);
        EXPECT_TRUE(samePixels(quadrantPixels(eye), image->pixels, kWidth));
        EXPECT_EQ(image->buffer, 0) << "the first frames go into buffer 0, published by one flip";

        EXPECT_EQ(image->poseId, 77u);
        EXPECT_EQ(image->poseTimestamp, 1077u);
        EXPECT_EQ(image->orientation, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.9f}));
        EXPECT_EQ(image->angularVelocity, (std::array<float, 3>{1.5f, 2.5f, 3.5f}));
        EXPECT_EQ(image->angularAcceleration, (std::array<float, 3>{4.5f, 5.5f, 6.5f}));
        EXPECT_EQ(image->position, (std::array<float, 3>{7.5f, 8.5f, 9.5f}));
        EXPECT_EQ(image->velocity, (std::array<float, 3>{10.5f, 11.5f, 12.5f}));
        EXPECT_EQ(image->acceleration, (std::array<float, 3>{13.5f, 14.5f, 15.5f}));
        // Nanoseconds of the system clock since the epoch, taken during the submit (the first
        // one builds the backend, which takes seconds on an emulated processor).
        EXPECT_GE(image->submitTimeNs, before);
        EXPECT_LE(image->submitTimeNs, after);

        Veyr::RenderTextureIdSharedMem record;
        std::memcpy(&record, image->record.data(), sizeof record);
        EXPECT_EQ(record.magic[0], 'R');
        EXPECT_EQ(record.magic[1], 'T');
        EXPECT_EQ(record.reserved, 0);
        EXPECT_NE(record.index, 0);
        struct stat st{};
        ASSERT_EQ(::stat(record.getPath().c_str(), &st), 0) << "the record names " << record.getPath();
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << record.getPath() << " is not a socket";
    }

    // The next frame continues the count.
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(78)), Veyr_ErrorCode_None);
    const auto nextRight = frame(1, 4);
    ASSERT_TRUE(nextRight);
    EXPECT_EQ(nextRight->poseId, 78u);
    EXPECT_EQ(nextRight->buffer, 1);
    EXPECT_TRUE(samePixels(quadrantPixels(1), nextRight->pixels, kWidth));
}

TEST_F(CompositorEndToEndTest, BoundsOfTheLeftHalfStretchItOverTheWholeEye)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(1), {0.0f, 0.0f, 0.5f, 1.0f}),
              Veyr_ErrorCode_None);
    const auto image = frame(0, 1);
    ASSERT_TRUE(image);
    // Columns 0..W-1 show the texture's columns 0..W/2-1: the top-left colour fills the top half,
    // the bottom-left colour the bottom half (away from the middle row, where sampling blends).
    for (const auto& [x, y, bottom] : {std::tuple{2, 2, false}, std::tuple{kWidth - 3, 2, false},
                                       std::tuple{kWidth / 2, kHeight / 4, false}, std::tuple{2, kHeight - 3, true},
                                       std::tuple{kWidth - 3, kHeight - 3, true}}) {
        SCOPED_TRACE("at " + std::to_string(x) + "," + std::to_string(y));
        EXPECT_EQ(pixelAt(image->pixels, kWidth, x, y), quadrantColour(0, bottom, false));
    }
    // The right eye, with whole bounds in the same call, is as it was.
    const auto rightImage = frame(1, 2);
    ASSERT_TRUE(rightImage);
    EXPECT_TRUE(samePixels(quadrantPixels(1), rightImage->pixels, kWidth));
}

TEST_F(CompositorEndToEndTest, FourSharedTexturesPerLayerAreMadeOnceAndReused)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    std::map<int, std::set<std::vector<uint8_t>>> recordsPerEye; // by eye
    std::map<int, std::set<int>> buffersPerEye;
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(n)), Veyr_ErrorCode_None);
        for (int eye = 0; eye < 2; ++eye) {
            const auto image = frame(eye, 2 * n - 1 + eye);
            ASSERT_TRUE(image);
            recordsPerEye[eye].insert(std::vector<uint8_t>(image->record.begin(), image->record.end()));
            buffersPerEye[eye].insert(image->buffer);
            EXPECT_EQ(image->buffer, (n - 1) % 2) << "each publication flips the buffer once";
        }
        EXPECT_EQ(veyr_Compositor_waitForRenderPose(compositor_, nullptr), Veyr_ErrorCode_None);
    }
    for (int eye = 0; eye < 2; ++eye) {
        EXPECT_EQ(recordsPerEye[eye].size(), 2u) << "one texture per buffer for eye " << eye;
        EXPECT_EQ(buffersPerEye[eye], (std::set<int>{0, 1}));
    }
    EXPECT_NE(*recordsPerEye[0].begin(), *recordsPerEye[1].begin());
    EXPECT_EQ(sim_->texturesImported(), 4u) << "the compositor saw no other texture than the four";
}

TEST_F(CompositorEndToEndTest, OpenGLTextureFirstHasNoBackendAndVulkanStillWorksAfter)
{
    Veyr_GLTexture gl{};
    gl.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    gl.textureId = 1;
    EXPECT_EQ(submit(&gl.header, &gl.header, testPose(1)), Veyr_ErrorCode_Compositor_UnableToCreateDeviceAndContext);

    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(2)), Veyr_ErrorCode_None);
    // The failed left copy counted no frame.
    const auto image = frame(1, 2);
    ASSERT_TRUE(image);
    EXPECT_TRUE(samePixels(quadrantPixels(1), image->pixels, kWidth));
}

// The render pose is the runtime service's current pose, and what the example loop does (wait,
// render with that pose, submit) keeps working frame after frame.
TEST_F(CompositorEndToEndTest, FramesRenderedWithTheRenderPoseReachTheCompositorWithIt)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    Veyr_Pose pose{};
    ASSERT_TRUE(eventually([&] { return veyr_Compositor_waitForRenderPose(compositor_, &pose) == Veyr_ErrorCode_None; }));
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(veyr_Compositor_waitForRenderPose(compositor_, &pose), Veyr_ErrorCode_None);
        Veyr_Pose last{};
        ASSERT_EQ(veyr_Compositor_getLastRenderPose(compositor_, &last), Veyr_ErrorCode_None);
        EXPECT_EQ(last.id, pose.id);
        ASSERT_EQ(submit(&left.record.header, &right.record.header, pose), Veyr_ErrorCode_None);
        const auto image = frame(1, 2 * n);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->poseId, pose.id);
        EXPECT_EQ(image->orientation,
                  (std::array<float, 4>{pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w}));
    }
}

// The application made its device without the external-memory extensions the copies need.
class CompositorWithoutMemoryExportTest : public EndToEndFixture {
protected:
    DeviceOptions deviceOptions() const override { return DeviceOptions{false}; }
};

TEST_F(CompositorWithoutMemoryExportTest, SubmitGivesAnErrorCodeAndLogsWhy)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    const Veyr_ErrorCode code = submit(&left.record.header, &right.record.header, testPose(1));
    EXPECT_NE(code, Veyr_ErrorCode_None);
    bool errorLogged = false;
    for (const auto& line : log_.messages())
        errorLogged = errorLogged || line.first == Veyr::LogLevel::Error;
    EXPECT_TRUE(errorLogged) << "no Error line says why the submit failed (code " << code << ")";
    // Again, the same way: nothing half-made from the first attempt is used.
    EXPECT_EQ(submit(&left.record.header, &right.record.header, testPose(2)), code);
    EXPECT_FALSE(sim_->lastImage(layerGuid(), 0)) << "no frame reached the compositor";
}


} // namespace
