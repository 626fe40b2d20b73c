// The road of a frame from end to end, as its tests share it: the application's device
// (lavapipe, validation layer on) renders both eyes of a Base layer and hands them over through
// the exported compositor functions; the simulated compositor (in this process unless a test
// starts it as its own program) imports the shared render textures into a device of its own,
// under the validation layer as well, and reads the pixels back. The runtime service that gives
// the pose is simulated in this process.
#pragma once

#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "client/capi/LocalSimService.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestEnv.h"

#include "common/Config.h"
#include "support/VulkanFixture.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace VeyrTest {

namespace Sim = VeyrSim::Compositor;

// Small, so that lavapipe copies and the compositor reads back quickly; not square, so that a
// swapped width and height shows.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

using Rgba = std::array<uint8_t, 4>;

// Each quadrant of each eye has its own opaque colour: a texture turned upside down, mirrored
// or handed to the other eye shows as a wrong colour somewhere.
inline Rgba quadrantColour(int eye, bool bottom, bool right)
{
    const int q = (bottom ? 2 : 0) + (right ? 1 : 0);
    return {uint8_t(30 + 60 * q), uint8_t(eye == 0 ? 40 : 200), uint8_t(230 - 50 * q - 20 * eye), 255};
}

inline std::vector<uint8_t> quadrantPixels(int eye)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgba c = quadrantColour(eye, y >= kHeight / 2, x >= kWidth / 2);
            std::copy(c.begin(), c.end(), pixels.begin() + (size_t(y) * kWidth + x) * 4);
        }
    return pixels;
}

inline Rgba pixelAt(const std::vector<uint8_t>& pixels, int width, int x, int y)
{
    const size_t at = (size_t(y) * width + x) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

inline std::string text(const Rgba& c)
{
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
           std::to_string(c[3]) + ")";
}

// The pixels that differ from the expected image, reported by their first few positions.
inline ::testing::AssertionResult samePixels(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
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

inline Veyr_Pose testPose(uint64_t id)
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

// What every test of an application on lavapipe holds: the device, a home of its own, the
// simulated runtime service, the log, and the client's headset and compositor once made. The
// compositor's socket is named and its device gets the validation layer; starting a compositor
// is the test's.
// The compositor's own device under the validation layer as well, in process or not. Only the
// environment carries it, and the device's driver keeps threads until the process ends: so it
// goes in before any test of the program runs.
class SimValidationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* value = std::getenv("VEYR_SIM_VULKAN_VALIDATION");
        if (!value || std::string(value) != "1")
            setEnv("VEYR_SIM_VULKAN_VALIDATION", "1");
    }
};
inline ::testing::Environment* const simValidation = ::testing::AddGlobalTestEnvironment(new SimValidationEnvironment);

class ClientDeviceFixture : public VulkanFixture {
protected:
    void SetUp() override
    {
        socket_ = dir_.path() + "/VeyrCompositor";
        Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::set(socket_);
        settings();
        if (HasFatalFailure())
            return;
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        service_.start();
        prepare();
    }

    void TearDown() override
    {
        destroyClient();
        stopCompositor();
        // Before a derived fixture's settings are put back.
        service_.stop();
        VulkanFixture::TearDown();
    }

    // A fixture's own settings, made before the device and the service start.
    virtual void settings() {}
    // What a fixture sets up once the device and the compositor's socket name are there.
    virtual void prepare() {}
    // Ends the compositor the fixture started, after the client has gone.
    virtual void stopCompositor() {}

    // The client's copies live on the application's device: it goes before the device, and
    // before a compositor in this process whose device checks what is left on it.
    void destroyClient()
    {
        if (compositor_) {
            EXPECT_EQ(veyr_Compositor_destroy(compositor_), Veyr_ErrorCode_None);
            compositor_ = nullptr;
        }
        if (headset_) {
            EXPECT_EQ(veyr_Headset_destroy(headset_), Veyr_ErrorCode_None);
            headset_ = nullptr;
        }
    }

    TempHome dir_;
    LocalSimService service_{LocalSimService::Start::Later};
    LogCapture log_;
    std::string socket_;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositor_ = nullptr;
};

class EndToEndFixture : public ClientDeviceFixture {
protected:
    void prepare() override
    {
        pngs_ = dir_.path() + "/frames";
        ::mkdir(pngs_.c_str(), 0755);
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

    void stopCompositor() override
    {
        if (sim_) {
            for (const auto& e : sim_->vulkanErrors())
                ADD_FAILURE() << "validation error on the compositor's device: " << e;
            sim_.reset();
        }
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

    std::string pngs_;
    std::unique_ptr<Sim::SimCompositor> sim_;
    Veyr_CompositorLayer layer_{0, 0, 0};
};

} // namespace VeyrTest
