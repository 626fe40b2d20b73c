// ctest-labels: vulkan
// The frame road to veyr-sim-compositor run as its own program, which writes what it reads as
// PNG files; the test reads them back.
#include "EndToEndFixture.h"
#include "render/image/Image.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// The compositor as its own program, writing what it reads as PNG files.
class CompositorProgramEndToEndTest : public EndToEndFixture {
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
        EndToEndFixture::TearDown();
        stopProgram();
    }

    // SIGTERM, as the program expects; the exit status, or -1 when it had to be killed (what it
    // made is removed then).
    int stopProgram() { return VeyrTest::endProgram(pid_, SIGTERM, std::chrono::seconds(10), removeSimLeftovers); }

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
    // The program makes its device at the first record it reads, which on an emulated processor
    // sharing its core takes longer than the usual ten seconds of a wait.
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
    }, 60s)) << "no PNG of the right eye's frame 2";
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

} // namespace
