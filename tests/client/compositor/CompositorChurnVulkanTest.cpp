// ctest-labels: vulkan slow
// What a long-running application makes the submission hold, on lavapipe against
// veyr-sim-compositor run as its own program: eye bounds that change every frame for five
// thousand frames.
#include "EndToEndFixture.h"
#include "render/RenderTextureTestSupport.h"
#include "support/FreshProcess.h"
#include "support/OpenDescriptors.h"
#include "support/SpawnProgram.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

constexpr int kBoundsFrames = 5000;

// What the process holds, read before and after a churn.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
    size_t mappings = 0;
    int64_t rssKiB = 0;
};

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

Holdings holdings()
{
    Holdings h;
    h.descriptors = openDescriptors();
    h.threads = entriesOf("/proc/self/task");
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++h.mappings;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.rssKiB = std::stoll(line.substr(6));
    return h;
}

// Flat: descriptors, threads and mappings back where they were up to a little coming and going
// (the compositor's connections to the texture sockets), and at most 20 MB more resident.
void expectFlat(const Holdings& before, const Holdings& after)
{
    // Printed whole as well: a failure inside the churn's own process shows only its output.
    std::fprintf(stderr, "descriptors %zu -> %zu, threads %zu -> %zu, mappings %zu -> %zu, RSS %lld -> %lld MB\n",
                 before.descriptors, after.descriptors, before.threads, after.threads, before.mappings,
                 after.mappings, static_cast<long long>(before.rssKiB / 1024), static_cast<long long>(after.rssKiB / 1024));
    EXPECT_LE(after.descriptors, before.descriptors + 4) << "descriptors " << before.descriptors << " -> "
                                                         << after.descriptors;
    EXPECT_LE(after.threads, before.threads + 2) << "threads " << before.threads << " -> " << after.threads;
    EXPECT_LE(after.mappings, before.mappings + 16) << "mappings " << before.mappings << " -> " << after.mappings;
    EXPECT_LE(after.rssKiB, before.rssKiB + 20 * 1024) << "RSS " << before.rssKiB / 1024 << " -> "
                                                       << after.rssKiB / 1024 << " MB";
}

class ChurnVulkanTest : public VulkanFixture {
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

    // The churn runs in a process of its own whose address sanitizer keeps no freed memory
    // aside: its quarantine (256 MB by default) grows the resident size and the mappings by
    // itself while it fills, and would hide a real growth as well as fake one. Without the
    // sanitizer the option is read by nobody.
    template <class Body>
    void churnInFreshProcess(Body body)
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string noQuarantine = "quarantine_size_mb=0";
        if (!options || std::string(options).find(noQuarantine) == std::string::npos) {
            const std::string joined = options && *options ? std::string(options) + ":" + noQuarantine : noQuarantine;
            ::setenv("ASAN_OPTIONS", joined.c_str(), 1);
        }
        inFreshProcess(body, [this] { TearDown(); });
    }

    // The compositor program asking every layer for a small resolution, and a client connected to it.
    void start()
    {
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
        pid_ = spawnProgram({program, "--quiet", "--resolution", std::to_string(kWidth) + "x" + std::to_string(kHeight),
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
    pid_t pid_ = -1;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositor_ = nullptr;
};

// Each distinct eye bounds used to add a mesh for good: 271 MB over 2000 frames.
TEST_F(ChurnVulkanTest, BoundsChangingEveryFrameLeaveMemoryFlat)
{
    churnInFreshProcess([&] {
        start();
        if (HasFatalFailure())
            return;
        const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
        const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
        const Veyr_CompositorLayer layer = createLayer();
        uint64_t pose = 0;
        // A dynamic resolution: the used part of the eye textures changes a little every frame.
        auto frame = [&] {
            const float used = 0.5f + float(pose % 4096) / 8192.0f;
            const Veyr_TextureBounds bounds{0, 0, used, used};
            ++pose;
            ASSERT_EQ(submit(layer.layerId, left, right, pose, bounds, {0, 0, used, 1.0f}), Veyr_ErrorCode_None);
        };
        for (int i = 0; i < 50; ++i)
            ASSERT_NO_FATAL_FAILURE(frame());
        const Holdings before = holdings();
        for (int i = 0; i < kBoundsFrames; ++i)
            if (frame(), HasFatalFailure()) {
                std::fprintf(stderr, "frame %d failed\n", i);
                return;
            }
        expectFlat(before, holdings());
    });
}

} // namespace
