// ctest-labels: vulkan
// The application's teardown while another of its threads is inside a call on the compositor:
// it destroys the compositor, then its images, then the device, as the header orders. The call
// in flight must not reach the device after the compositor's destroy has returned.
#include "EndToEndFixture.h"
#include "client/capi/HiddenEntryPoints.h"

#include <atomic>
#include <ostream>
#include <thread>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// The call another thread loops on the compositor.
enum class Call { Mirror, RenderPose };
// What the compositor does meanwhile: nothing unusual, or it keeps the block lock of the
// mirror's layer, or it posts no frames.
enum class Peer { Ordinary, HoldsLayerLock, PausesFrames };

struct TeardownCase {
    Call call;
    Peer peer;
    // An ordinary compositor leaves the call a short wait, which the destroy meets only now and
    // then: more rounds. The others hold the call for most of a round.
    int rounds;
    const char* name;
};

// The case's name in the test's listing, in place of its bytes.
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class DestroyDuringCallTest : public ClientDeviceFixture, public ::testing::WithParamInterface<TeardownCase> {
protected:
    void prepare() override
    {
        Sim::Options options;
        options.socketPath = socket_;
        options.width = kWidth;
        options.height = kHeight;
        options.logRequests = false;
        sim_ = std::make_unique<Sim::SimCompositor>(options);
        sim_->start();
        ASSERT_EQ(veyr_createHeadset(Veyr_ClientCapabilities_OrientationTracking, &headset_), Veyr_ErrorCode_None);
    }

    void stopCompositor() override
    {
        if (sim_) {
            for (const auto& e : sim_->vulkanErrors())
                ADD_FAILURE() << "validation error on the compositor's device: " << e;
            sim_.reset();
        }
    }

    // The fixture's helpers work on `device`, `queue` and `context`: pointed at the round's
    // device for the round, and back at the fixture's afterwards.
    void useDevice(vk::PhysicalDevice p, vk::Device d, vk::Queue q)
    {
        physicalDevice = p;
        device = d;
        queue = q;
        context.physicalDevice = reinterpret_cast<uint64_t>(static_cast<VkPhysicalDevice>(p));
        context.device = reinterpret_cast<uint64_t>(static_cast<VkDevice>(d));
        context.graphicsQueue = context.presentationQueue = context.transferQueue =
            reinterpret_cast<uint64_t>(static_cast<VkQueue>(q));
    }

    std::string guidOf(int32_t clientType) const
    {
        for (const auto& layer : sim_->layers())
            if (layer.clientType == clientType)
                return layer.guid;
        return {};
    }

    // One round: a compositor on a device of the round's own, a thread in calls on it, and the
    // teardown on this thread.
    void round(const TeardownCase& c)
    {
        auto roundDevice = std::make_unique<TestDevice>(instance);
        struct Back {
            DestroyDuringCallTest* test;
            vk::PhysicalDevice p;
            vk::Device d;
            vk::Queue q;
            ~Back() { test->useDevice(p, d, q); }
        } back{this, physicalDevice, device, queue};
        useDevice(roundDevice->physicalDevice, roundDevice->device, roundDevice->queue);
        std::unique_ptr<AppTexture> left, right;
        // A round cut short still ends the compositor before the images and the device.
        struct EndFirst {
            Veyr_Compositor& compositor;
            ~EndFirst()
            {
                if (compositor)
                    veyr_Compositor_destroy(compositor);
                compositor = nullptr;
            }
        } endFirst{compositor_};

        ASSERT_EQ(veyr_Headset_createCompositor(headset_, &compositor_), Veyr_ErrorCode_None);
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(compositor_, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor client never connected";
        const Veyr_CompositorLayerCreateInfo info{Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false,
                                                  false};
        Veyr_CompositorLayer layer{};
        ASSERT_EQ(veyr_Compositor_createLayer(compositor_, &info, &layer), Veyr_ErrorCode_None);
        ASSERT_NE(layer.layerId, 0);
        left = std::make_unique<AppTexture>(appTexture(kWidth, kHeight, 1));
        right = std::make_unique<AppTexture>(appTexture(kWidth, kHeight, 2));
        Veyr_CompositorLayerSubmitInfo submit{};
        submit.layerId = layer.layerId;
        submit.pose = testPose(1);
        submit.left = {&left->record.header, kWhole};
        submit.right = {&right->record.header, kWhole};
        // The client's backend, and its objects, on the round's device.
        ASSERT_EQ(veyr_Compositor_submit(compositor_, &submit, 1), Veyr_ErrorCode_None);

        if (c.call == Call::Mirror) {
            // The mirror's layer and textures, made by its first call.
            Veyr_VulkanTexture mirror{};
            ASSERT_EQ(veyr_c_0(compositor_, &mirror.header, nullptr, nullptr), Veyr_ErrorCode_None);
            if (c.peer == Peer::HoldsLayerLock) {
                ASSERT_TRUE(sim_->holdBlockLock(guidOf(-65536), 600ms));
            }
        } else {
            ASSERT_EQ(veyr_Compositor_waitForRenderPose(compositor_, nullptr), Veyr_ErrorCode_None);
            // The wait then lasts its whole bound.
            if (c.peer == Peer::PausesFrames)
                sim_->setFrameSyncPaused(true);
        }

        const Veyr_Compositor handle = compositor_;
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::atomic<int> unexpected{0};
        std::atomic<Veyr_ErrorCode> last{Veyr_ErrorCode_None};
        std::thread caller([&] {
            // Until told to stop and once a call has found the handle gone.
            while (!stop || last != Veyr_ErrorCode_API_InvalidArgument) {
                ++calls;
                Veyr_ErrorCode code;
                if (c.call == Call::Mirror) {
                    Veyr_VulkanTexture mirror{};
                    code = veyr_c_0(handle, &mirror.header, nullptr, nullptr);
                } else {
                    Veyr_Pose pose{};
                    code = veyr_Compositor_waitForRenderPose(handle, &pose);
                }
                // A lock the compositor kept past the bound fails the read (UnknownError).
                if (code != Veyr_ErrorCode_None && code != Veyr_ErrorCode_UnknownError &&
                    code != Veyr_ErrorCode_API_InvalidArgument)
                    ++unexpected;
                last = code;
            }
        });
        // Into the call's wait, as far as a short pause gets it there; no outcome depends on it.
        while (calls == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(veyr_Compositor_destroy(compositor_), Veyr_ErrorCode_None);
        compositor_ = nullptr;
        // The header's order: the compositor, then the application's images, then the device.
        left.reset();
        right.reset();
        roundDevice.reset();
        stop = true;
        caller.join();
        sim_->setFrameSyncPaused(false);
        EXPECT_EQ(unexpected.load(), 0) << "calls on the compositor gave codes other than 0, 9000 and 103";
        for (const auto& e : errors.take())
            ADD_FAILURE() << "validation error on the application's device: " << e;
    }

    std::unique_ptr<Sim::SimCompositor> sim_;
};

// A destroy that returned while the call still held the client left the client's backend to end
// on the call's thread, on the device the application had destroyed meanwhile.
TEST_P(DestroyDuringCallTest, DestroyReturnsOnlyOnceTheCallHasLetGoOfTheDevice)
{
    for (int i = 0; i < GetParam().rounds && !HasFailure(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        round(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(, DestroyDuringCallTest,
                         ::testing::Values(TeardownCase{Call::Mirror, Peer::Ordinary, 20, "MirrorOrdinaryCompositor"},
                                           TeardownCase{Call::Mirror, Peer::HoldsLayerLock, 8, "MirrorLockHeld"},
                                           TeardownCase{Call::RenderPose, Peer::Ordinary, 20,
                                                        "RenderPoseOrdinaryCompositor"},
                                           TeardownCase{Call::RenderPose, Peer::PausesFrames, 8, "RenderPoseNoFrames"}),
                         [](const ::testing::TestParamInfo<TeardownCase>& info) { return info.param.name; });

} // namespace
