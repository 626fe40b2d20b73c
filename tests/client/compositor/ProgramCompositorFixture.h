// An application on lavapipe against veyr-sim-compositor run as its own program at a resolution
// the test chooses, its render-texture sockets in a folder of the test's, and the layers it
// makes and submits to on its own.
#pragma once

#include "EndToEndFixture.h"
#include "render/RenderTextureTestSupport.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace VeyrTest {

// The entries of a folder: the render-texture sockets, or a /proc folder such as the threads.
inline size_t entriesOf(const char* directory)
{
    size_t n = 0;
    if (DIR* d = ::opendir(directory)) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class ProgramCompositorFixture : public ClientDeviceFixture {
protected:
    void settings() override
    {
        ports_ = dir_.path() + "/ports/";
        ASSERT_EQ(::mkdir(ports_.c_str(), 0700), 0);
        portsSetting_ = std::make_unique<PortsDirSetting>(ports_);
    }

    // A compositor that had to be killed could not remove its blocks: they go with it.
    void stopCompositor() override { endProgram(pid_, SIGTERM, std::chrono::seconds(10), removeSimLeftovers); }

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
        ASSERT_TRUE(eventually(connected())) << "the compositor client never connected";
    }

    // Whether the compositor client is connected, as a predicate to wait on.
    std::function<bool()> connected() const
    {
        return [this] {
            bool isReady = false;
            return veyr_Compositor_isReady(compositor_, &isReady) == Veyr_ErrorCode_None && isReady;
        };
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

    std::string ports_;
    std::unique_ptr<PortsDirSetting> portsSetting_;
    pid_t pid_ = -1;
};

} // namespace VeyrTest
