// ctest-labels: vulkan
// The road of a frame from end to end: the application's device (lavapipe, validation layer on)
// renders both eyes of a Base layer, hands them over through the exported compositor functions,
// and the simulated compositor (in this process, or as its own program) imports the shared
// render textures into a device of its own and reads the pixels back. The runtime service that
// gives the pose is simulated in this process too.
#include "SimCompositor.h"
#include "client/capi/HiddenEntryPoints.h"
#include "client/capi/LocalSimService.h"
#include "render/RenderTextureIdSharedMem.h"
#include "render/image/Image.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/SpawnProgram.h"
#include "support/TempHome.h"
#include "support/VulkanFixture.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <vector>

using namespace VeyrTest;
using namespace std::chrono_literals;
namespace Sim = VeyrSim::Compositor;

namespace {

// Small, so that lavapipe copies and the compositor reads back quickly; not square, so that a
// swapped width and height shows.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

using Rgba = std::array<uint8_t, 4>;

// Each quadrant of each eye has its own opaque colour: a texture turned upside down, mirrored
// or handed to the other eye shows as a wrong colour somewhere.
Rgba quadrantColour(int eye, bool bottom, bool right)
{
    const int q = (bottom ? 2 : 0) + (right ? 1 : 0);
    return {uint8_t(30 + 60 * q), uint8_t(eye == 0 ? 40 : 200), uint8_t(230 - 50 * q - 20 * eye), 255};
}

std::vector<uint8_t> quadrantPixels(int eye)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgba c = quadrantColour(eye, y >= kHeight / 2, x >= kWidth / 2);
            std::copy(c.begin(), c.end(), pixels.begin() + (size_t(y) * kWidth + x) * 4);
        }
    return pixels;
}

Rgba pixelAt(const std::vector<uint8_t>& pixels, int width, int x, int y)
{
    const size_t at = (size_t(y) * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

std::string text(const Rgba& c)
{
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
           std::to_string(c[3]) + ")";
}

// The pixels that differ from the expected image, reported by their first few positions.
::testing::AssertionResult samePixels(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
                                      int width)
{
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes differ: " << expected.size() << " and " << actual.size();
    int differing = 0;
    std::string first;
    for (size_t i = 0; i < expected.size(); i += 4)
        if (std::memcmp(&expected[i], &actual[i], 4) != 0 && differing++ < 4) {
            const int x = int(i / 4) % width, y = int(i / 4) / width;
            first += " (" + std::to_string(x) + "," + std::to_string(y) + "): " + text(pixelAt(actual, width, x, y)) +
                     " instead of " + text(pixelAt(expected, width, x, y));
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " pixels differ, e.g." << first;
}

Veyr_Pose testPose(uint64_t id)
{
    Veyr_Pose pose{};
    pose.id = id;
    pose.timestamp = 1000 + id;
    pose.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    pose.angularVelocity = {1.5f, 2.5f, 3.5f};
    pose.angularAcceleration = {4.5f, 5.5f, 6.5f};
    pose.position = {7.5f, 8.5f, 9.5f};
    pose.velocity = {10.5f, 11.5f, 12.5f};
    pose.acceleration = {13.5f, 14.5f, 15.5f};
    return pose;
}

constexpr Veyr_TextureBounds kWhole{0.0f, 0.0f, 1.0f, 1.0f};

class CompositorEndToEndTest : public VulkanFixture {
protected:
    void SetUp() override
    {
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        socket_ = dir_.path() + "/VeyrCompositor";
        pngs_ = dir_.path() + "/frames";
        ::mkdir(pngs_.c_str(), 0755);
        ::setenv("VEYR_COMPOSITOR_CLIENT_PORT", socket_.c_str(), 1);
        // The compositor's own device under the validation layer as well, in process or not.
        ::setenv("VEYR_SIM_VULKAN_VALIDATION", "1", 1);
        startCompositor();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &headset_), Veyr_ErrorCode_None);
        ASSERT_EQ(veyr_Headset_registerCapabilities(
                      headset_, static_cast<Veyr_ClientCapabilities>(Veyr_ClientCapabilities_EyeTracking |
                                                                     Veyr_ClientCapabilities_OrientationTracking |
                                                                     Veyr_ClientCapabilities_PositionTracking)),
                  Veyr_ErrorCode_None);
        ASSERT_EQ(veyr_Headset_createCompositor(headset_, &compositor_), Veyr_ErrorCode_None);
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(compositor_, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor client never connected";
        const Veyr_CompositorLayerCreateInfo info{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false,
                                                  false};
        ASSERT_EQ(veyr_Compositor_createLayer(compositor_, &info, &layer_), Veyr_ErrorCode_None);
        ASSERT_NE(layer_.layerId, 0);
        ASSERT_EQ(layer_.width, kWidth);
        ASSERT_EQ(layer_.height, kHeight);
    }

    void TearDown() override
    {
        // The client's copies live on the application's device: it goes first.
        if (compositor_)
            EXPECT_EQ(veyr_Compositor_destroy(compositor_), Veyr_ErrorCode_None);
        if (headset_)
            EXPECT_EQ(veyr_Headset_destroy(headset_), Veyr_ErrorCode_None);
        if (sim_) {
            for (const auto& e : sim_->vulkanErrors())
                ADD_FAILURE() << "validation error on the compositor's device: " << e;
            sim_.reset();
        }
        VulkanFixture::TearDown();
    }

    virtual void startCompositor()
    {
        Sim::Options options;
        options.socketPath = socket_;
        options.width = kWidth;
        options.height = kHeight;
        options.logRequests = false;
        options.pngDirectory = pngs_;
        sim_ = std::make_unique<Sim::SimCompositor>(options);
        sim_->start();
    }

    // The Base layer's GUID as the compositor registered it.
    std::string layerGuid() const
    {
        for (const auto& layer : sim_->layers())
            if (layer.clientType == Veyr_CompositorLayerType_Base)
                return layer.guid;
        return {};
    }

    Veyr_ErrorCode submit(const Veyr_CompositorTexture* left, const Veyr_CompositorTexture* right,
                          const Veyr_Pose& pose, Veyr_TextureBounds leftBounds = kWhole,
                          Veyr_TextureBounds rightBounds = kWhole)
    {
        Veyr_CompositorLayerSubmitInfo info{};
        info.layerId = layer_.layerId;
        info.pose = pose;
        info.left = {left, leftBounds};
        info.right = {right, rightBounds};
        return veyr_Compositor_submit(compositor_, &info, 1);
    }

    // The image the compositor read for the eye once it has reached that frame number.
    std::optional<Sim::FrameImage> frame(int eye, int64_t frameNumber)
    {
        const std::string guid = layerGuid();
        std::optional<Sim::FrameImage> image;
        eventually([&] {
            image = sim_->lastImage(guid, eye);
            return image && image->frameNumber >= frameNumber;
        });
        if (!image || image->frameNumber != frameNumber) {
            ADD_FAILURE() << "the compositor did not read frame " << frameNumber << " of eye " << eye << " (last: "
                          << (image ? std::to_string(image->frameNumber) : "none") << ")";
            return std::nullopt;
        }
        return image;
    }

    TempHome dir_;
    LocalSimService service_;
    LogCapture log_;
    std::string socket_;
    std::string pngs_;
    std::unique_ptr<Sim::SimCompositor> sim_;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositor_ = nullptr;
    Veyr_CompositorLayer layer_{0, 0, 0};
};

TEST_F(CompositorEndToEndTest, CompositorReadsBothEyesTheRightWayUpWithFrameNumbersPoseAndRecord)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    const Veyr_Pose pose = testPose(77);
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ASSERT_EQ(submit(&left.record.header, &right.record.header, pose), Veyr_ErrorCode_None);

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
        // Nanoseconds of the system clock since the epoch, taken during the submit.
        EXPECT_GE(image->submitTimeNs, before);
        EXPECT_LE(image->submitTimeNs, before + int64_t(10'000'000'000));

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

class MirrorEndToEndTest : public CompositorEndToEndTest {
protected:
    // The pixels of a texture of the client's on the application's device. The client's
    // textures are no transfer sources, but their memory is exportable: the test reads an
    // import of it, as the render-texture tests do.
    std::vector<uint8_t> read(const Veyr_VulkanTexture& texture)
    {
        const auto getMemoryFd =
            reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR"));
        VkMemoryGetFdInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        info.memory = reinterpret_cast<VkDeviceMemory>(texture.deviceMemory);
        info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        int fd = -1;
        if (!getMemoryFd || getMemoryFd(device, &info, &fd) != VK_SUCCESS) {
            ADD_FAILURE() << "the mirror's memory cannot be exported";
            return {};
        }
        // Vulkan owns the descriptor from here on.
        ImportedImage copy = importForCopy(fd, texture.width, texture.height);
        return readImage(copy.image.get(), vk::ImageLayout::eUndefined, texture.width, texture.height, 1,
                         size_t(texture.width) * texture.height * 4);
    }

    // The number of the compositor's write whose colours fill the two halves, or 0.
    uint64_t writeShown(const std::vector<uint8_t>& pixels, int width, int height, const std::string& guid) const
    {
        const Rgba left = pixelAt(pixels, width, 0, 0);
        const Rgba right = pixelAt(pixels, width, width - 1, height - 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (pixelAt(pixels, width, x, y) != (x < width / 2 ? left : right))
                    return 0;
        const auto last = sim_->lastMirrorWrite(guid);
        for (uint64_t n = last ? last->count : 0; n >= 1; --n) {
            const Sim::MirrorWrite pattern = Sim::mirrorPattern(n);
            if (pattern.left == left && pattern.right == right)
                return n;
        }
        return 0;
    }

    std::string mirrorGuid() const
    {
        for (const auto& layer : sim_->layers())
            if (layer.clientType == -65536)
                return layer.guid;
        return {};
    }
};

TEST_F(MirrorEndToEndTest, VulkanRecordAndSizesAndTheCompositorsPicture)
{
    Veyr_VulkanTexture mirror{};
    int32_t width = -1, height = -1;
    // No submit yet: the client has no backend to make the textures with, but the layer is made.
    EXPECT_EQ(veyr_c_0(compositor_, &mirror.header, &width, &height), Veyr_ErrorCode_Compositor_NotSwapped);
    ASSERT_TRUE(eventually([&] { return !mirrorGuid().empty(); })) << "no layer of type -65536 at the compositor";

    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(1)), Veyr_ErrorCode_None);

    // The compositor renders into the buffer the client does not read and marks it ready; a
    // later call switches to it. Until then the texture holds nothing the compositor wrote.
    uint64_t shown = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(eventually([&] {
        mirror = Veyr_VulkanTexture{};
        if (veyr_c_0(compositor_, &mirror.header, &width, &height) != Veyr_ErrorCode_None)
            return false;
        pixels = read(mirror);
        shown = writeShown(pixels, int(mirror.width), int(mirror.height), mirrorGuid());
        return shown != 0;
    })) << "the mirror never showed a picture of the compositor";

    EXPECT_EQ(mirror.header.graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    EXPECT_EQ(width, 2 * kWidth) << "both eyes side by side";
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(mirror.width, uint32_t(2 * kWidth));
    EXPECT_EQ(mirror.height, uint32_t(kHeight));
    EXPECT_EQ(mirror.context.device, context.device) << "the mirror lives on the application's device";
    EXPECT_EQ(mirror.context.instance, context.instance);
    EXPECT_NE(mirror.image, 0u);
    EXPECT_NE(mirror.imageView, 0u);
    // Null size pointers are accepted, and the call writes the 104 bytes of the record, no more.
    static_assert(sizeof(Veyr_VulkanTexture) == 104);
    struct {
        Veyr_VulkanTexture record;
        std::array<uint8_t, 16> after;
    } guarded{};
    guarded.after.fill(0xAB);
    EXPECT_EQ(veyr_c_0(compositor_, &guarded.record.header, nullptr, nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(guarded.record.header.graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    EXPECT_EQ(guarded.record.context.device, context.device);
    EXPECT_EQ(guarded.record.width, uint32_t(2 * kWidth));
    for (uint8_t b : guarded.after)
        ASSERT_EQ(b, 0xAB) << "written past the record";
}

// The compositor as its own program, writing what it reads as PNG files.
class CompositorProgramEndToEndTest : public CompositorEndToEndTest {
protected:
    void startCompositor() override
    {
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
        pid_ = spawnProgram({program, "--quiet", "--resolution", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                             "--png-dir", pngs_, socket_});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(eventually([&] {
            struct stat st{};
            return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        })) << "veyr-sim-compositor did not open its socket";
    }

    void TearDown() override
    {
        CompositorEndToEndTest::TearDown();
        stopProgram();
    }

    // SIGTERM, as the program expects; the exit status, or -1 when it had to be killed.
    int stopProgram()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

    std::vector<std::string> pngFiles() const
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(pngs_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                    names.push_back(name);
            }
            ::closedir(d);
        }
        return names;
    }

    pid_t pid_ = -1;
};

TEST_F(CompositorProgramEndToEndTest, WritesTheSubmittedEyesAsPngFiles)
{
    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    ASSERT_EQ(submit(&left.record.header, &right.record.header, testPose(1)), Veyr_ErrorCode_None);
    // The program's layers are known here only by the files it writes: "<guid>-right-frame-2.png".
    std::string guid;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& name : pngFiles()) {
            const std::string suffix = "-right-frame-2.png";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                guid = name.substr(0, name.size() - suffix.size());
                return true;
            }
        }
        return false;
    })) << "no PNG of the right eye's frame 2";
    EXPECT_EQ(stopProgram(), 0) << "SIGTERM ends the program cleanly";

    for (const std::string& name :
         {guid + "-left-frame-1.png", guid + "-right-frame-2.png", guid + "-left.png", guid + "-right.png"}) {
        SCOPED_TRACE(name);
        const int eye = name.find("-left") != std::string::npos ? 0 : 1;
        Veyr::Image png;
        ASSERT_TRUE(png.tryLoad(pngs_ + "/" + name));
        ASSERT_EQ(png.size().width, uint64_t(kWidth));
        ASSERT_EQ(png.size().height, uint64_t(kHeight));
        ASSERT_EQ(png.format(), Veyr::ImageFormat::RGBA32);
        const uint8_t* data = png.getData(0, 0);
        EXPECT_TRUE(samePixels(quadrantPixels(eye), std::vector<uint8_t>(data, data + size_t(kWidth) * kHeight * 4),
                               kWidth));
    }
}

// The application made its device without the external-memory extensions the copies need.
class CompositorWithoutMemoryExportTest : public CompositorEndToEndTest {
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
