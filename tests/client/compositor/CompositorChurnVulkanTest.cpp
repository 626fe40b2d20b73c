// ctest-labels: vulkan slow
// What a long-running application makes the submission hold, on lavapipe against
// veyr-sim-compositor run as its own program: eye bounds that change every frame for five
// thousand frames, layers made, used and deleted a thousand times.
#include "LateKeepAlive.h"
#include "ProgramCompositorFixture.h"
#include "support/FreshProcess.h"
#include "support/OpenDescriptors.h"
#include "support/TestEnv.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace VeyrTest;

namespace {

constexpr int kBoundsFrames = 5000;
constexpr int kWarmUpCycles = 50;
// Each cycle makes four render textures with a descriptor, a socket and a thread each: a
// leak of any of them per cycle is far past the bounds below, and so is one named mapping lost
// every fifty cycles.
constexpr int kLayerCycles = 1000;

// What the process holds, read before and after a churn.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
    size_t mappings = 0;
    // Those of a file or shared memory: exported device memory, layer blocks, semaphores,
    // libraries. The rest are the allocators' private heap, which the resident size bounds.
    size_t namedMappings = 0;
    int64_t rssKiB = 0;
};

// Which mappings a churn bounds: all of them, or only the named ones where the allocators'
// heap grows its mappings by itself while the live heap stays flat. The address sanitizer's
// does by some twenty over two hundred layer cycles. Without it glibc does: a thread whose
// first allocation finds every malloc arena taken gets an arena of its own (two mappings, up
// to eight arenas a core), and the stacks of ended threads stay mapped for the next ones (up
// to 40 MB); five thousand frames of changing bounds in an optimised build added eight arenas
// and four stacks in one run.
enum class Mappings { All, Named };

Holdings holdings()
{
    Holdings h;
    h.descriptors = openDescriptors();
    h.threads = entriesOf("/proc/self/task");
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        ++h.mappings;
        // address perms offset device inode [path]: a path, or a name such as /memfd:...
        h.namedMappings += line.find(" /") != std::string::npos;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            h.rssKiB = std::stoll(line.substr(6));
    return h;
}

// A texture socket's thread whose client has gone waits a second for the next client before it
// ends. A reading is taken once the thread count has held for longer than that: a thread
// lingering when the count was last read has ended by then, a leaked one never ends. A count
// that keeps changing is read as it stands after thirty seconds.
Holdings settledHoldings()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto held = std::chrono::milliseconds(2500);
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
    size_t threads = entriesOf("/proc/self/task");
    for (Clock::time_point since = Clock::now(); Clock::now() - since < held && Clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = entriesOf("/proc/self/task");
        if (now != threads) {
            threads = now;
            since = Clock::now();
        }
    }
    return holdings();
}

// Flat: descriptors, threads and mappings back where they were up to a little coming and going
// (the compositor's connections to the texture sockets), and at most 20 MB more resident.
void expectFlat(const Holdings& before, const Holdings& after, Mappings bounded = Mappings::All)
{
    // Printed whole as well: a failure inside the churn's own process shows only its output.
    std::fprintf(stderr,
                 "descriptors %zu -> %zu, threads %zu -> %zu, mappings %zu -> %zu (named %zu -> %zu), RSS %lld -> %lld MB\n",
                 before.descriptors, after.descriptors, before.threads, after.threads, before.mappings,
                 after.mappings, before.namedMappings, after.namedMappings, static_cast<long long>(before.rssKiB / 1024),
                 static_cast<long long>(after.rssKiB / 1024));
    EXPECT_LE(after.descriptors, before.descriptors + 4) << "descriptors " << before.descriptors << " -> "
                                                         << after.descriptors;
    EXPECT_LE(after.threads, before.threads + 2) << "threads " << before.threads << " -> " << after.threads;
    if (bounded == Mappings::All) {
        EXPECT_LE(after.mappings, before.mappings + 16) << "mappings " << before.mappings << " -> " << after.mappings;
    }
    EXPECT_LE(after.namedMappings, before.namedMappings + 16) << "named mappings " << before.namedMappings << " -> "
                                                             << after.namedMappings;
    EXPECT_LE(after.rssKiB, before.rssKiB + 20 * 1024) << "RSS " << before.rssKiB / 1024 << " -> "
                                                       << after.rssKiB / 1024 << " MB";
}

// The churn runs in a process of its own whose address sanitizer keeps no freed memory aside:
// its quarantine (256 MB by default) grows the resident size and the mappings by itself while
// it fills, and would hide a real growth as well as fake one. The fresh process inherits the
// option, set once for the program before any test starts a device, whose driver's threads may
// stay until the process ends. Without the sanitizer the option is read by nobody.
class NoQuarantineForFreshProcesses : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string noQuarantine = "quarantine_size_mb=0";
        if (!options || std::string(options).find(noQuarantine) == std::string::npos) {
            const std::string joined = options && *options ? std::string(options) + ":" + noQuarantine : noQuarantine;
            setEnv("ASAN_OPTIONS", joined.c_str());
        }
    }
};
::testing::Environment* const noQuarantine = ::testing::AddGlobalTestEnvironment(new NoQuarantineForFreshProcesses);

class ChurnVulkanTest : public ProgramCompositorFixture {
protected:
    template <class Body>
    void churnInFreshProcess(Body body)
    {
        // The process ends before the fixture's destructor: its teardown, and the runtime
        // service it started, whose regions and semaphore carry the process's id.
        inFreshProcess(body, [this] {
            TearDown();
            service_.stop();
        });
    }

    // The compositor program asking every layer for a small resolution, and a client connected to it.
    void start() { ProgramCompositorFixture::start(kWidth, kHeight); }

    // In a process of its own against a started compositor: the step with both eyes' textures
    // warmUp times, then count times between two readings of what the process holds, which
    // must stay flat. A step that fails ends the churn.
    template <class Step>
    void churn(int warmUp, int count, Mappings bounded, Step step)
    {
        churnInFreshProcess([&] {
            start();
            if (HasFatalFailure())
                return;
            // Released before the process's own teardown takes the device away.
            const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
            const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
            for (int i = 0; i < warmUp; ++i)
                ASSERT_NO_FATAL_FAILURE(step(left, right));
            const Holdings before = settledHoldings();
            for (int i = 0; i < count; ++i)
                if (step(left, right), HasFatalFailure()) {
                    std::fprintf(stderr, "step %d failed\n", i);
                    return;
                }
            expectFlat(before, settledHoldings(), bounded);
        });
    }
};

// Each distinct eye bounds used to add a mesh for good: 271 MB over 2000 frames.
TEST_F(ChurnVulkanTest, BoundsChangingEveryFrameLeaveMemoryFlat)
{
    Veyr_CompositorLayer layer{0, 0, 0};
    uint64_t pose = 0;
    // A dynamic resolution: the used part of the eye textures changes a little every frame.
    churn(50, kBoundsFrames, Mappings::Named, [&](const AppTexture& left, const AppTexture& right) {
        if (layer.layerId == 0)
            layer = createLayer();
        const float used = 0.5f + float(pose % 4096) / 8192.0f;
        const Veyr_TextureBounds bounds{0, 0, used, used};
        ++pose;
        ASSERT_EQ(submitPastLateKeepAlive(
                      [&] { return submit(layer.layerId, left, right, pose, bounds, {0, 0, used, 1.0f}); }, connected()),
                  Veyr_ErrorCode_None);
    });
}

// Deleted layers used to keep their render textures, each with an exported memory descriptor, a
// responder socket and its accept thread: 140 cycles took 1669 descriptors and 279 threads.
TEST_F(ChurnVulkanTest, LayersMadeUsedAndDeletedLeaveHoldingsFlat)
{
    uint64_t pose = 0;
    // The first cycles make what every later one reuses: the backend, its pipelines, the
    // allocators' first blocks. Three frames use both buffers of the layer: four render
    // textures made, then retired.
    churn(kWarmUpCycles, kLayerCycles, Mappings::Named, [&](const AppTexture& left, const AppTexture& right) {
        const Veyr_CompositorLayer layer = createLayer();
        for (int frame = 0; frame < 3; ++frame)
            ASSERT_EQ(submitPastLateKeepAlive([&] { return submit(layer.layerId, left, right, ++pose); }, connected()),
                      Veyr_ErrorCode_None);
        ASSERT_EQ(veyr_Compositor_deleteLayer(compositor_, layer.layerId), Veyr_ErrorCode_None);
        // The capture keeps every line the library logs (some forty a cycle): kept, they
        // would grow the process by themselves.
        log_.clear();
    });
}

} // namespace
