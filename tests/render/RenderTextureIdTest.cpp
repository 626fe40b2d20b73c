// Exported and imported render-texture ids within one process, over the real responder and
// requester: the record they write, their indices, moves and destruction, and serving while
// the owner moves the id about.
// ctest-labels: threads
#include "render/RenderTextureId.h"

#include "ServerClientCommon/RawPeer.h"
#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "render/RenderTextureTestSupport.h"
#include "support/CountingNew.h"
#include "support/Eventually.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

RenderTextureId exportPatternTexture(AppLifecycleManager& alm, glm::ivec2 size = {128, 64})
{
    return RenderTextureId(alm, FileDescriptor(makePatternMemory()), kTextureMemorySize, size);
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

// An exported id with a 30-byte socket path writes magic, index and the path with its NUL,
// and zeros everywhere else; the record names the id whatever its index.
TEST_F(RenderTextureIdTest, AnExportedIdWritesItsRecord)
{
    TempDir dir;
    const std::string path = dir.path + "/texture.s";
    ASSERT_EQ(path.size(), 30u);
    PortsDirSetting setting(path);
    RenderTextureId id = exportPatternTexture(*alm_);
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
    // The counter is the process's: earlier tests of this binary have drawn from it.
    VeyrTest::inFreshProcess([&] {
        RenderTextureId first = exportPatternTexture(*alm_);
        EXPECT_EQ(logged(first).rfind("RenderTextureId(2, owningFd=", 0), 0u) << logged(first);
        EXPECT_EQ(first.toSharedMem().index, 2);
        for (int expected = 3; expected <= 254; ++expected)
            ASSERT_EQ(generateIndex(), expected);
        EXPECT_EQ(exportPatternTexture(*alm_).toSharedMem().index, 255);
        EXPECT_EQ(exportPatternTexture(*alm_).getInd(), 1);
        RenderTextureId again = exportPatternTexture(*alm_);
        EXPECT_EQ(logged(again).rfind("RenderTextureId(2, ", 0), 0u) << logged(again);
        EXPECT_EQ(again.toSharedMem().index, 2);

        const std::string directory = std::string(std::getenv("HOME")) + "/.config/veyr/RenderTextures/";
        const std::string path = first.toSharedMem().getPath();
        EXPECT_EQ(path.rfind(directory, 0), 0u) << path;
        EXPECT_EQ(path.size(), directory.size() + 36);
        struct stat info{};
        ASSERT_EQ(::stat(directory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }, [&] { TearDown(); });
}

// Importing on the exporting id itself is refused before any requester exists.
TEST_F(RenderTextureIdTest, AnExportingIdDoesNotImport)
{
    LogCapture capture;
    RenderTextureId id = exportPatternTexture(*alm_);
    EXPECT_EQ(thrownText([&] { id.importSharedTextureInfo(); }),
              "RenderTextureId: shared texture should not be imported from the exporting process itself");
    std::this_thread::sleep_for(200ms);
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.second.find("RemoteRequester(RenderTextureId)"), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find("accepted a connect request"), std::string::npos) << line.second;
    }
    EXPECT_TRUE(id.isValid());
}

// Moves carry the socket service along; destroying the exporter removes its socket file and
// closes its descriptors while the imported copy keeps the memory; assignment over an exported
// id retires that id's own socket first.
TEST_F(RenderTextureIdTest, MovesKeepServingAndDestructionCleansUp)
{
    const int memory = makePatternMemory();
    const struct stat file = fileIdentity(memory);
    auto exporter = std::make_unique<RenderTextureId>(*alm_, FileDescriptor(memory), kTextureMemorySize, glm::ivec2(32, 16));
    const RenderTextureIdSharedMem record = exporter->toSharedMem();
    const std::string socket = record.getPath();

    auto moved = std::make_unique<RenderTextureId>(std::move(*exporter));
    EXPECT_FALSE(exporter->isValid());
    EXPECT_EQ(exporter->getDeviceMemorySize(), 0u);
    EXPECT_EQ(thrownText([&] { exporter->toSharedMem(); }), "toSharedMem called on invalid RenderTextureId");
    exporter.reset(); // the emptied source takes nothing with it
    EXPECT_TRUE(fileExists(socket));

    RenderTextureId other = exportPatternTexture(*alm_);
    const std::string otherSocket = other.toSharedMem().getPath();
    other = std::move(*moved);
    moved.reset();
    EXPECT_FALSE(fileExists(otherSocket));
    EXPECT_TRUE(other.isSame(record));
    EXPECT_EQ(other.toSharedMem().index, record.index);

    RenderTextureId imported(*alm_, record);
    ASSERT_TRUE(imported.isValid());
    EXPECT_EQ(imported.getInd(), record.index);
    EXPECT_EQ(imported.getSize(), glm::ivec2(32, 16));
    EXPECT_TRUE(imported.isSame(record));
    EXPECT_EQ(recordBytes(imported.toSharedMem()), recordBytes(record));
    const std::string logText = logged(imported);
    EXPECT_EQ(logText.substr(logText.size() - socket.size() - 8), ", path=" + socket + ")");
    Mapping view(imported.transFd(), kTextureMemorySize);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.patternMismatches(), 0u);
    // The exporter's own descriptor and the duplicate its socket serves, and the imported one.
    // The responder's thread closes the copy it sent a moment after the import has returned.
    EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == 3; })) << descriptorsOf(file);

    other = RenderTextureId();
    EXPECT_FALSE(fileExists(socket));
    EXPECT_TRUE(eventually([&] { return descriptorsOf(file) == 1; })) << descriptorsOf(file);
    EXPECT_TRUE(imported.isValid());
    EXPECT_EQ(view.patternMismatches(), 0u);
}

// A record is written every submitted frame: once the index is drawn, writing it allocates
// nothing.
TEST_F(RenderTextureIdTest, WritingTheRecordAllocatesNothing)
{
    RenderTextureId exported = exportPatternTexture(*alm_);
    RenderTextureId imported(*alm_, exported.toSharedMem());
    for (const RenderTextureId* id : {&exported, &imported}) {
        const uint64_t before = newCalls.load();
        countingNew = true;
        RenderTextureIdSharedMem record = id->toSharedMem();
        countingNew = false;
        EXPECT_EQ(newCalls.load(), before);
        EXPECT_TRUE(record.isSet());
    }
}

// Importers on several threads while the owner moves the id twice and then destroys it: every
// import made while the id lives sees the memory, and every one after fails cleanly.
TEST_F(RenderTextureIdTest, ServesImportersWhileTheOwnerMovesAndDestroysIt)
{
    LogCapture capture; // the importers' failed connections at the end are logged
    auto owner = std::make_unique<RenderTextureId>(exportPatternTexture(*alm_));
    const RenderTextureIdSharedMem record = owner->toSharedMem();
    std::atomic<bool> destroyed{false};
    std::atomic<int> imports{0};
    std::atomic<int> failuresWhileAlive{0};
    std::vector<std::thread> importers;
    for (int t = 0; t < 4; ++t)
        importers.emplace_back([&] {
            for (;;) {
                const bool gone = destroyed;
                try {
                    RenderTextureId copy(*alm_, record);
                    Mapping view(copy.transFd(), kTextureMemorySize);
                    EXPECT_TRUE(view.valid() && view.bytes()[100] == patternByte(100));
                    ++imports;
                } catch (const std::exception& e) {
                    if (gone)
                        return;
                    if (!destroyed) {
                        ++failuresWhileAlive;
                        ADD_FAILURE() << "import failed while the exporter lived: " << e.what();
                    }
                }
            }
        });

    for (int move = 0; move < 2; ++move) {
        const int before = imports;
        ASSERT_TRUE(eventually([&] { return imports >= before + 8; }));
        owner = std::make_unique<RenderTextureId>(std::move(*owner));
    }
    const int before = imports;
    ASSERT_TRUE(eventually([&] { return imports >= before + 8; }));
    destroyed = true;
    owner.reset();
    for (auto& t : importers)
        t.join();
    EXPECT_EQ(failuresWhileAlive, 0);
    EXPECT_FALSE(fileExists(record.getPath()));
}

} // namespace
