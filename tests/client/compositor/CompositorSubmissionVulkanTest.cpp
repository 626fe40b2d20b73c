// ctest-labels: vulkan
// Submission on lavapipe to veyr-sim-compositor run as its own program, against what a
// compositor or a long-running application can make it hold: a layer size past the device,
// layers made and deleted over and over, eye bounds that change every frame.
#include "EndToEndFixture.h"
#include "render/RenderTextureTestSupport.h"
#include "support/OpenDescriptors.h"
#include "support/SpawnProgram.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// The entries of a /proc directory: the process's threads, say.
size_t entriesOf(const char* directory)
{
    size_t n = 0;
    if (DIR* d = ::opendir(directory)) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class SubmissionVulkanTest : public VulkanFixture {
protected:
    void SetUp() override
    {
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        socket_ = dir_.path() + "/VeyrCompositor";
        ports_ = dir_.path() + "/ports/";
        ASSERT_EQ(::mkdir(ports_.c_str(), 0700), 0);
        portsSetting_ = std::make_unique<PortsDirSetting>(ports_);
        ::setenv("VEYR_COMPOSITOR_CLIENT_PORT", socket_.c_str(), 1);
        ::setenv("VEYR_SIM_VULKAN_VALIDATION", "1", 1);
        limit_ = physicalDevice.getProperties().limits.maxImageDimension2D;
    }

    void TearDown() override
    {
        // The client's copies live on the application's device: it goes first.
        if (compositor_) {
            EXPECT_EQ(veyr_Compositor_destroy(compositor_), Veyr_ErrorCode_None);
        }
        if (headset_) {
            EXPECT_EQ(veyr_Headset_destroy(headset_), Veyr_ErrorCode_None);
        }
        endProgram(pid_, SIGTERM, 10s);
        VulkanFixture::TearDown();
    }

    // The compositor program asking every layer for the resolution, and a client connected to it.
    void start(int64_t width, int64_t height)
    {
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
        pid_ = spawnProgram({program, "--quiet", "--resolution", std::to_string(width) + "x" + std::to_string(height),
                             socket_});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(eventually([&] {
            struct stat st{};
            return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        })) << "veyr-sim-compositor did not open its socket";
        ASSERT_EQ(veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &headset_), Veyr_ErrorCode_None);
        ASSERT_EQ(veyr_Headset_createCompositor(headset_, &compositor_), Veyr_ErrorCode_None);
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(compositor_, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor client never connected";
    }

    Veyr_CompositorLayer createLayer()
    {
        const Veyr_CompositorLayerCreateInfo info{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false,
                                                  false};
        Veyr_CompositorLayer layer{0, 0, 0};
        EXPECT_EQ(veyr_Compositor_createLayer(compositor_, &info, &layer), Veyr_ErrorCode_None);
        EXPECT_NE(layer.layerId, 0);
        return layer;
    }

    Veyr_ErrorCode submit(int32_t layerId, const AppTexture& left, const AppTexture& right, uint64_t poseId,
                          Veyr_TextureBounds leftBounds = kWhole, Veyr_TextureBounds rightBounds = kWhole)
    {
        Veyr_CompositorLayerSubmitInfo info{};
        info.layerId = layerId;
        info.pose = testPose(poseId);
        info.left = {&left.record.header, leftBounds};
        info.right = {&right.record.header, rightBounds};
        return veyr_Compositor_submit(compositor_, &info, 1);
    }

    TempHome dir_;
    LocalSimService service_;
    LogCapture log_;
    std::string socket_;
    std::string ports_;
    std::unique_ptr<PortsDirSetting> portsSetting_;
    uint32_t limit_ = 0;
    pid_t pid_ = -1;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositor_ = nullptr;
};

// One side of a layer size the compositor asks for, given the device's limit.
using Side = std::function<int64_t(uint32_t)>;

struct SizeCase {
    std::string name;
    Side width;
    Side height;
    bool refused;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SubmissionSizeTest : public SubmissionVulkanTest, public ::testing::WithParamInterface<SizeCase> {};

Side fixed(int64_t v)
{
    return [v](uint32_t) { return v; };
}

const SizeCase kSizes[] = {
    {"Square65536", fixed(65536), fixed(65536), true},
    {"SquareOfIntMax", fixed(std::numeric_limits<int32_t>::max()), fixed(std::numeric_limits<int32_t>::max()), true},
    {"TwoToThe30By1", fixed(int64_t{1} << 30), fixed(1), true},
    {"OnePastTheLimitHigh", fixed(64), [](uint32_t limit) { return int64_t{limit} + 1; }, true},
    {"TheLimitWide", [](uint32_t limit) { return int64_t{limit}; }, fixed(1), false},
};

// A layer size past the device's image limit used to reach vkBindImageMemory and crash in the driver.
TEST_P(SubmissionSizeTest, SizePastTheDeviceIsRefusedBeforeAnyTextureIsMade)
{
    const SizeCase& c = GetParam();
    const int64_t width = c.width(limit_), height = c.height(limit_);
    start(width, height);
    if (HasFatalFailure())
        return;
    // Layer creation takes the compositor's size as it is.
    const Veyr_CompositorLayer layer = createLayer();
    EXPECT_EQ(layer.width, width);
    EXPECT_EQ(layer.height, height);

    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    if (!c.refused) {
        EXPECT_EQ(submit(layer.layerId, left, right, 1), Veyr_ErrorCode_None);
        EXPECT_GT(entriesOf(ports_.c_str()), 0u);
        return;
    }
    EXPECT_EQ(submit(layer.layerId, left, right, 1), Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice);
    const std::string line = "Unable to create shared render texture: " + std::to_string(width) + "x" +
                             std::to_string(height) + " is past the device's limit of " + std::to_string(limit_);
    EXPECT_TRUE(log_.contains(Veyr::LogLevel::Error, line)) << line;
    EXPECT_EQ(entriesOf(ports_.c_str()), 0u) << "no render texture was made";
    // The same again: still refused, nothing made.
    EXPECT_EQ(submit(layer.layerId, left, right, 2), Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice);
    EXPECT_EQ(entriesOf(ports_.c_str()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SubmissionSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return info.param.name; });

} // namespace
