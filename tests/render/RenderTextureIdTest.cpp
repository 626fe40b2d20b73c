// Exported render-texture ids: the record they write and their indices.
// ctest-labels: threads
#include "render/RenderTextureId.h"

#include "ServerClientCommon/RawPeer.h"
#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "render/RenderTextureTestSupport.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

RenderTextureId exportPattern(AppLifecycleManager& alm, glm::ivec2 size = {128, 64})
{
    return RenderTextureId(alm, FileDescriptor(makePatternMemory()), kTextureMemorySize, size);
}

std::string logged(const RenderTextureId& id)
{
    Log line(LogLevel::Debug);
    line << id;
    std::string text = line.text;
    line.text.clear(); // not sent
    return text;
}

class RenderTextureIdTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        alm_.reset(); // joins the responders' and requesters' threads
        fds_.expectNoLeak();
    }

    FdLeakCheck fds_;
    std::unique_ptr<AppLifecycleManager> alm_ = std::make_unique<AppLifecycleManager>(false);
};

} // namespace

// An exported id with a 30-byte socket path writes magic, index and the path with its NUL,
// and zeros everywhere else; the record names the id whatever its index.
TEST_F(RenderTextureIdTest, AnExportedIdWritesItsRecord)
{
    TempDir dir;
    const std::string path = dir.path + "/texture.s";
    ASSERT_EQ(path.size(), 30u);
    PortsDirSetting setting(path);
    RenderTextureId id = exportPattern(*alm_);
    ASSERT_TRUE(id.isValid());

    const RenderTextureIdSharedMem record = id.toSharedMem();
    std::string expected(128, '\0');
    expected[0] = 'R';
    expected[1] = 'T';
    expected[3] = 2; // the first index this process draws
    expected.replace(16, path.size(), path);
    EXPECT_EQ(recordBytes(record), expected);
    EXPECT_EQ(recordBytes(id.toSharedMem()), expected) << "the index is kept";
    EXPECT_TRUE(record.isSet());
    EXPECT_EQ(record.getPath(), path);

    EXPECT_TRUE(id.isSame(record));
    EXPECT_TRUE(id.isSame(makeRecord('R', 'T', 9, path))) << "indices are not compared";
    EXPECT_TRUE(id.isSame(makeRecord(0, 0, 0, path))) << "magic is not compared";
    EXPECT_FALSE(id.isSame(makeRecord('R', 'T', 2, path + "x")));
    EXPECT_FALSE(id.isSame(makeRecord('R', 'T', 2, path.substr(0, 29))));

    EXPECT_EQ(id.getSize(), glm::ivec2(128, 64));
    EXPECT_EQ(id.getDeviceMemorySize(), kTextureMemorySize);
    EXPECT_EQ(id.transFd(), -1);
    const std::string fd = std::to_string(id.origFd());
    EXPECT_EQ(logged(id),
              "RenderTextureId(2, owningFd=" + fd + ", origFd=" + fd + ", transFd=-1, deviceMemorySize=65536, size=128x64)");
}

// In a fresh process the indices run 2, 3, ..., 255, 1, 2, whichever of the record, the index
// query and the log form draws them; the default socket directory is private to the user.
TEST_F(RenderTextureIdTest, IndicesFollowTheProcessCounter)
{
    RenderTextureId first = exportPattern(*alm_);
    EXPECT_EQ(logged(first).rfind("RenderTextureId(2, owningFd=", 0), 0u) << logged(first);
    EXPECT_EQ(first.toSharedMem().index, 2);
    for (int expected = 3; expected <= 254; ++expected)
        ASSERT_EQ(generateIndex(), expected);
    EXPECT_EQ(exportPattern(*alm_).toSharedMem().index, 255);
    EXPECT_EQ(exportPattern(*alm_).getInd(), 1);
    RenderTextureId again = exportPattern(*alm_);
    EXPECT_EQ(logged(again).rfind("RenderTextureId(2, ", 0), 0u) << logged(again);
    EXPECT_EQ(again.toSharedMem().index, 2);

    const std::string directory = std::string(std::getenv("HOME")) + "/.config/veyr/RenderTextures/";
    const std::string path = first.toSharedMem().getPath();
    EXPECT_EQ(path.rfind(directory, 0), 0u) << path;
    EXPECT_EQ(path.size(), directory.size() + 36);
    struct stat info{};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
