// ctest-labels: vulkan slow
// What a long-running application makes the submission hold, on lavapipe against
// veyr-sim-compositor run as its own program: eye bounds that change every frame for five
// thousand frames.
#include "ProgramCompositorFixture.h"
#include "support/FreshProcess.h"
#include "support/OpenDescriptors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace VeyrTest;

namespace {

constexpr int kBoundsFrames = 5000;

// What the process holds, read before and after a churn.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
    size_t mappings = 0;
    int64_t rssKiB = 0;
};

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

class ChurnVulkanTest : public ProgramCompositorFixture {
protected:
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
    void start() { ProgramCompositorFixture::start(kWidth, kHeight); }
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
