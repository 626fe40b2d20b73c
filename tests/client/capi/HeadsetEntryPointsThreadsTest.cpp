// ctest-labels: threads
// Headsets made, used and destroyed from several threads at once through the C functions, and
// a handle destroyed while other threads are inside calls on it.
#include "LocalSimService.h"
#include "client/headset/SharedMemRecords.h"
#include "support/LogCapture.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

// Drives the C functions from several threads at once against a simulated service in this process.
// Some tests give each thread a headset of its own, others share one handle between threads, and
// one of those destroys it while calls on it go on. In the looping tests, threads count wrong
// outcomes in atomics, which the test thread checks after joining them. The parameterised fixtures
// derive from the common one, so each case runs against its own service.
const auto kEyeAndHeadCapabilities = static_cast<Veyr_ClientCapabilities>(Veyr_ClientCapabilities_EyeTracking |
                                                                Veyr_ClientCapabilities_OrientationTracking);

class HeadsetEntryPointsThreadsTest : public ::testing::Test {
protected:

    // Built before the test body: its constructor points the library at the service's socket and
    // starts the service, so a body can create headsets at once. It outlives the body, so headsets
    // destroyed there go while the service still runs.
    VeyrTest::LocalSimService sim_;
};

TEST_F(HeadsetEntryPointsThreadsTest, ThreadsMakeUseAndEndTheirOwnHeadsets)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                Veyr_Headset headset = nullptr;
                if (veyr_createHeadset(kEyeAndHeadCapabilities, &headset) != Veyr_ErrorCode_None) {
                    ++failures;
                    // Without a headset there is nothing to use or destroy, so the round counts as
                    // one failure and the next begins.
                    continue;
                }
                for (int i = 0; i < 50; ++i) {
                    Veyr_Vec3 gaze{};
                    // The fetch's result is ignored, and the gaze call is judged by two codes
                    // only. Any other code passes, so the test does not depend on when eye data
                    // arrives.
                    veyr_Headset_fetchEyeTrackingData(headset, nullptr);
                    const Veyr_ErrorCode code = veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &gaze);
                    if (code == Veyr_ErrorCode_API_InvalidArgument || code == Veyr_ErrorCode_UnknownError)
                        ++failures;
                    // Fifty passes of at least 1 ms keep each headset alive for 50 ms or more,
                    // which lets the four threads' headsets overlap.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (veyr_Headset_destroy(headset) != Veyr_ErrorCode_None)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A call either owns the headset (most calls) or pins its handle (the per-frame gaze getters):
// either way a destroy on another thread ends the handle for later calls, while calls already
// inside finish on a live object, and the destroy returns.
struct CallCase {
    const char* name;
    // The code returned is what the test judges: InvalidArgument means the handle was refused.
    Veyr_ErrorCode (*call)(Veyr_Headset);
};

const CallCase kCalls[] = {
    {"owned", [](Veyr_Headset h) {
         bool ready = false;
         return veyr_Headset_isHardwareConnected(h, &ready);
     }},
    {"pinned", [](Veyr_Headset h) {
         Veyr_Vec3 gaze{};
         Veyr_Ray ray{};
         const Veyr_ErrorCode code = veyr_Headset_getGazeVector(h, Veyr_Eye_Right, &gaze);
         // A destroy may land between the two getters. The first then succeeds and the second is
         // refused, so the case still reports one refusal.
         return code == Veyr_ErrorCode_API_InvalidArgument ? code : veyr_Headset_getCombinedGazeRay(h, &ray);
     }},
};

class DestroyWhileCalling : public HeadsetEntryPointsThreadsTest,
                            public ::testing::WithParamInterface<CallCase> {};

// The case's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, DestroyWhileCalling, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DestroyWhileCalling, LaterCallsAreRefusedAndEarlierOnesFinish)
{
    const auto call = GetParam().call;
    for (int round = 0; round < 3; ++round) {
        Veyr_Headset headset = nullptr;
        ASSERT_EQ(veyr_createHeadset(kEyeAndHeadCapabilities, &headset), Veyr_ErrorCode_None);
        veyr_Headset_fetchEyeTrackingData(headset, nullptr);
        std::atomic<bool> destroyed{false};
        std::atomic<int> unexpected{0};
        std::atomic<int> refusedAfterDestroy{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&] {
                // Until each caller has seen the handle refused a few times after the destroy.
                int refusedHere = 0;
                // Bounds the loop, so that a handle that is never refused fails the checks below
                // instead of hanging the test.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (refusedHere < 20 && std::chrono::steady_clock::now() < deadline) {
                    // Read before the call, not after. A call that began before the destroy may
                    // rightly succeed after it; reading the flag afterwards would count that
                    // success as unexpected.
                    const bool wasDestroyed = destroyed.load();
                    const Veyr_ErrorCode code = call(headset);
                    if (code == Veyr_ErrorCode_API_InvalidArgument) {
                        // Counted whatever the flag says: the handle can already be refused while
                        // the destroy is still running, before the flag is set.
                        ++refusedAfterDestroy;
                        ++refusedHere;
                    } else if (wasDestroyed || code == Veyr_ErrorCode_UnknownError) {
                        ++unexpected;
                    }
                }
            });
        }
        // Gives the callers time to be inside calls when the destroy comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
        // Set only once the destroy has returned, so a call that starts after seeing it must be
        // refused.
        destroyed = true;
        for (auto& t : callers)
            t.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_GT(refusedAfterDestroy.load(), 0);
    }
}

// Threads that make a headset's first image fetch together used to each make the image buffer,
// and a later assignment freed the buffer an earlier thread was still copying into.
struct ImageFetchCase {
    const char* name;
    Veyr_ClientCapabilities capabilities;
    Veyr_ErrorCode (*fetch)(Veyr_Headset, Veyr_FrameTimestamp*);
    Veyr_ErrorCode (*image)(Veyr_Headset, Veyr_BitmapImage*);
    // The most bytes an image may have, taken from the size of the shared record's pixel array.
    uint64_t room;
};

const ImageFetchCase kImageFetches[] = {
    {"eye", static_cast<Veyr_ClientCapabilities>(Veyr_ClientCapabilities_EyeTracking | Veyr_ClientCapabilities_EyesImage),
     veyr_Headset_fetchEyeTrackingData, veyr_Headset_getEyesImage, sizeof(Veyr::SharedMem::EyeImage::pixels)},
    {"position",
     static_cast<Veyr_ClientCapabilities>(Veyr_ClientCapabilities_PositionTracking | Veyr_ClientCapabilities_PositionImage),
     veyr_Headset_fetchPoseData, veyr_Headset_getPositionImage, sizeof(Veyr::SharedMem::PositionImage::pixels)},
};

// GoogleTest finds this through the type's namespace and prints the name instead of the struct's
// raw bytes.
void PrintTo(const ImageFetchCase& c, std::ostream* os) { *os << c.name; }

class FirstImageFetches : public HeadsetEntryPointsThreadsTest,
                          public ::testing::WithParamInterface<ImageFetchCase> {};

INSTANTIATE_TEST_SUITE_P(Images, FirstImageFetches, ::testing::ValuesIn(kImageFetches),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FirstImageFetches, ThreadsFetchingAtOnceEachGetAWholeImage)
{
    const ImageFetchCase& c = GetParam();
    constexpr int kThreads = 8;
    for (int round = 0; round < 3; ++round) {
        Veyr_Headset headset = nullptr;
        ASSERT_EQ(veyr_createHeadset(c.capabilities, &headset), Veyr_ErrorCode_None);
        std::atomic<int> arrived{0};
        std::atomic<int> unexpected{0};
        std::atomic<int> withImage{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Released together, so that the first fetches overlap; then on until this
                // thread has been handed an image while the others keep copying.
                ++arrived;
                // The count only rises, so no thread can miss the release once all eight have
                // arrived.
                while (arrived.load() < kThreads)
                    std::this_thread::yield();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                bool handed = false;
                // At least 20 passes, then more until all eight threads have had an image or time
                // runs out. A thread served on its third pass therefore keeps fetching while
                // others still wait.
                for (int i = 0; i < 20 || (withImage.load() < kThreads && std::chrono::steady_clock::now() < deadline);
                     ++i) {
                    const Veyr_ErrorCode fetched = c.fetch(headset, nullptr);
                    Veyr_BitmapImage image{};
                    const Veyr_ErrorCode described = c.image(headset, &image);
                    if (fetched == Veyr_ErrorCode_UnknownError || described == Veyr_ErrorCode_UnknownError ||
                        described == Veyr_ErrorCode_API_InvalidArgument)
                        ++unexpected;
                    // A successful call must give a pointer and a length that fits the record.
                    if (described == Veyr_ErrorCode_None && (!image.image.data || image.image.length > c.room))
                        ++unexpected;
                    // The flag is the thread's own, so each adds at most one and a total of eight
                    // means every thread was served.
                    if (described == Veyr_ErrorCode_None && !handed) {
                        handed = true;
                        ++withImage;
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_EQ(withImage.load(), kThreads);
        EXPECT_EQ(veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
    }
}

// Registry insertions and removals from many threads keep every handle distinct while live.
TEST_F(HeadsetEntryPointsThreadsTest, ConcurrentCreatesGiveDistinctHandles)
{
    // Sized beforehand, so each thread writes its own element without a lock and nothing is
    // reallocated.
    std::vector<Veyr_Headset> handles(6, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles.size(); ++i)
        threads.emplace_back([&, i] { EXPECT_EQ(veyr_createHeadset(kEyeAndHeadCapabilities, &handles[i]), Veyr_ErrorCode_None); });
    for (auto& t : threads)
        t.join();
    // The set drops duplicates: if two of the six live handles were equal, its size would be 5.
    EXPECT_EQ(std::set<Veyr_Headset>(handles.begin(), handles.end()).size(), handles.size());
    threads.clear();
    for (auto handle : handles)
        threads.emplace_back([handle] { EXPECT_EQ(veyr_Headset_destroy(handle), Veyr_ErrorCode_None); });
    for (auto& t : threads)
        t.join();
}

} // namespace
