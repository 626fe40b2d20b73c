// Render-texture ids over the stand-in surfaces, which live in POSIX shared memory: the indices
// they draw, the record they write, the log lines of every failure, another process opening a
// surface by its record, and each surface released exactly once however the ids move.
// ctest-labels: threads
#include "render/RenderTextureId.h"

#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "render/macos/SurfaceStore.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;
using MacPlatform::MacSurface;

namespace {

// Makes render-texture ids, turns them into fixed-size records and opens those records again, in
// this process and in child processes. A record travels to a child as one line of hex text: the
// parent sends it with hex, and the child's main rebuilds it with fromHex and answers in one line
// of text. The fixture notes how many surfaces live before each test and compares that number in
// TearDown, so the ids a test makes must be gone when its body ends. What the ids log is read back
// through log_.
std::string hex(const RenderTextureIdSharedMem& record)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    std::string text;
    // Two hex digits and the terminating null that snprintf writes; a smaller buffer would lose
    // the second digit.
    char two[3];
    for (size_t i = 0; i < sizeof record; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// The inverse of hex. Bytes the text does not reach keep what the record was constructed with, and
// std::stoul throws on a pair that does not start with a hex digit.
RenderTextureIdSharedMem fromHex(const std::string& text)
{
    RenderTextureIdSharedMem record;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    // Both digits of a pair must be there before the byte is read: a text of 5 digits fills bytes
    // 0 and 1 and drops the last digit.
    for (size_t i = 0; i < sizeof record && 2 * i + 1 < text.size(); ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return record;
}

// What a log line shows of the value.
template <class T>
std::string text(const T& value)
{
    Details::TextBuilder line;
    line << value;
    return line.text;
}

class MacRenderTextureIdTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        MacStandIn::acceptEverySurfaceSize();
        EXPECT_EQ(MacSurface::liveCount(), liveBefore_) << "a surface was not released";
    }

    // Taken when the fixture object is built, before the test body runs. Tests compare against
    // this number and not against zero, so surfaces alive from elsewhere do not upset them.
    long liveBefore_ = MacSurface::liveCount();
    LogCapture log_;
    AppLifecycleManager alm_{false};
};

// The first draws of a process: an invalid id draws nothing; then 2..255, 1, 2.
VEYR_CHILD_MAIN(drawIndices)
{
    RenderTextureId invalid;
    std::ostringstream answer;
    answer << static_cast<unsigned>(invalid.getInd());
    // Keeps all 256 ids alive to the end, so the answer also shows that an index comes round again
    // while its first holder still lives: the first and the last id both hold 2.
    std::vector<RenderTextureId> ids;
    for (int i = 0; i < 256; ++i) {
        ids.emplace_back(glm::ivec2(1, 1));
        answer << ' ' << static_cast<unsigned>(ids.back().getInd());
    }
    answerParent(answer.str());
}

// Opens the record it is sent, answers with the size and the first pixel bytes, then writes
// its own bytes into the surface for the parent to see.
VEYR_CHILD_MAIN(openRecord)
{
    std::string line;
    std::getline(std::cin, line);
    AppLifecycleManager alm(false);
    // Unlike an id made from a size, this one takes its index from the record, which is why the
    // parent can predict it in the answer.
    RenderTextureId id(alm, fromHex(line));
    if (!id.isValid()) {
        answerParent("invalid");
        return;
    }
    const uint8_t* pixels = MacStandIn::surfacePixels(*id.surface());
    std::ostringstream answer;
    answer << id.getSize().x << 'x' << id.getSize().y << ' ' << static_cast<unsigned>(id.getInd());
    for (int i = 0; i < 4; ++i)
        answer << ' ' << static_cast<unsigned>(pixels[i]);
    // The last byte of the last pixel, number 8191, shows that the whole surface is reachable and
    // not just its start. The size is fixed here and must match the 64 × 32 surface the parent
    // makes.
    answer << ' ' << static_cast<unsigned>(pixels[64 * 32 * 4 - 1]);
    // Written after the answer's text was built, so the answer still shows the parent's pixels,
    // and before it is sent, so the parent finds these bytes once it has the answer. 16 bytes are
    // the first four pixels.
    std::memset(MacStandIn::surfacePixels(*id.surface()), 0xAB, 16);
    answerParent(answer.str());
}

TEST_F(MacRenderTextureIdTest, IndicesRunFromTwoThroughTheWrapInAFreshProcessAndNeverZero)
{
    // The counter behind the indices belongs to the process, so an id made by an earlier test
    // would shift the sequence; only a new process starts at 2.
    ChildProcess child("drawIndices");
    std::string expected = "0";
    for (unsigned i = 2; i <= 255; ++i)
        expected += ' ' + std::to_string(i);
    expected += " 1 2";
    EXPECT_EQ(child.answer(), expected);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(MacRenderTextureIdTest, IdsMadeOnEightThreadsNeverShareAnIndex)
{
    // 248 draws in a row: distinct, since only 255 values come round.
    constexpr int threads = 8;
    constexpr int perThread = 31;
    // Sized before the threads start, and each thread appends only to its own inner list, so no
    // lock is needed. The lists are read after the joins.
    std::vector<std::vector<unsigned>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i) {
                // Each id dies at the end of its pass, so the indices differ because of the shared
                // counter and not because earlier ids still hold theirs.
                RenderTextureId id(glm::ivec2(2, 2));
                drawn[t].push_back(id.getInd());
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    std::set<unsigned> distinct;
    for (const auto& list : drawn)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(distinct.count(0), 0u);
}

// What the compositor reads, byte for byte: magic, byte 2 zero, the index, four zeros, the
// surface number in little-endian order, zeros to the end.
TEST_F(MacRenderTextureIdTest, TheRecordCarriesMagicIndexAndSurfaceNumber)
{
    // The four bytes of the number all differ, so a wrong byte order would show in the comparison
    // below.
    MacStandIn::useSurfaceIdNext(0x01020304);
    RenderTextureId made(glm::ivec2(64, 32));
    ASSERT_EQ(made.surface()->surfaceId(), 0x01020304u);
    // An id made from a size gets whatever index the process has reached. Opening a hand-written
    // record fixes the index at 7, which makes all bytes predictable; the first id stays alive so
    // that the surface can be found.
    RenderTextureIdSharedMem named;
    named.magic[0] = 'R';
    named.magic[1] = 'T';
    named.index = 7;
    named.surfaceId = 0x01020304;
    RenderTextureId opened(alm_, named); // takes its index from the record

    const RenderTextureIdSharedMem record = opened.toSharedMem();
    // The twelve listed values fill the start and the language zeroes the other 116, so the
    // comparison also covers the tail of the record.
    unsigned char expected[128] = {0x52, 0x54, 0, 7, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0) << hex(record);
    EXPECT_TRUE(record.isSet());
    EXPECT_EQ(opened.getInd(), 7);
    EXPECT_EQ(text(record), "RenderTextureIdSharedMem(7, 16909060)");
}

TEST_F(MacRenderTextureIdTest, AnotherProcessOpensTheSurfaceAndSharesItsBytes)
{
    RenderTextureId id(glm::ivec2(64, 32));
    ASSERT_TRUE(id.isValid());
    uint8_t* pixels = MacStandIn::surfacePixels(*id.surface());
    ASSERT_EQ(MacStandIn::surfaceByteCount(*id.surface()), 64u * 32u * 4u);
    const uint8_t bgra[4] = {10, 20, 30, 255};
    for (size_t i = 0; i < 64 * 32; ++i)
        std::memcpy(pixels + 4 * i, bgra, 4);
    const RenderTextureIdSharedMem record = id.toSharedMem();

    ChildProcess child("openRecord");
    child.send(hex(record));
    EXPECT_EQ(child.answer(), "64x32 " + std::to_string(record.index) + " 10 20 30 255 255");
    EXPECT_EQ(child.wait(), 0);

    // The child's write is ours to see, and its release left our surface in place.
    EXPECT_EQ(pixels[0], 0xAB);
    EXPECT_EQ(pixels[15], 0xAB);
    // Byte 16 starts the fifth pixel, just past the child's 16 bytes, and still holds the parent's
    // blue value.
    EXPECT_EQ(pixels[16], 10);
    EXPECT_TRUE(MacStandIn::surfaceExists(record.surfaceId));
    RenderTextureId again(alm_, record);
    EXPECT_TRUE(again.isSame(record));
}

TEST_F(MacRenderTextureIdTest, ASurfaceIsMadeWithTheFourPropertiesAndLogged)
{
    RenderTextureId id(glm::ivec2(64, 32));
    ASSERT_TRUE(id.isValid());
    const MacPlatform::SurfaceProperties asked = MacStandIn::lastSurfaceProperties();
    EXPECT_EQ(asked.width, 64);
    EXPECT_EQ(asked.height, 32);
    EXPECT_EQ(asked.bytesPerElement, 4);
    EXPECT_TRUE(asked.global);
    EXPECT_EQ(id.getSize(), glm::ivec2(64, 32));
    EXPECT_TRUE(log_.contains(LogLevel::Debug, "Created IOSurface of size: (64, 32), id: " +
                                                   std::to_string(id.surface()->surfaceId())));
    // The text form of a pointer is up to the implementation, so the expected one is printed
    // through a stream instead of being spelled out.
    EXPECT_EQ(text(id), "RenderTextureId(" + std::to_string(id.getInd()) + ", " +
                            [&] {
                                std::ostringstream p;
                                p << static_cast<const void*>(id.surface());
                                return p.str();
                            }() + ")");
}

TEST_F(MacRenderTextureIdTest, ARefusedSizeIsLoggedAndGivesAnInvalidId)
{
    MacStandIn::refuseSurfaceSize(300, 200);
    RenderTextureId id(glm::ivec2(300, 200));
    // A refused surface does not throw: the constructor logs the error and leaves an id with index
    // 0 and size (0, 0), so callers must ask isValid.
    EXPECT_FALSE(id.isValid());
    EXPECT_EQ(id.getInd(), 0);
    EXPECT_EQ(id.getSize(), glm::ivec2(0, 0));
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Unable to create IOSurface of size: (300, 200)"));
    EXPECT_EQ(text(id), "RenderTextureId(invalid)");
}

// Records as the compositor's layer block might hold them, and what opening each one logs.
TEST_F(MacRenderTextureIdTest, OpeningARecordLogsWhatIsWrongWithIt)
{
    RenderTextureId live(glm::ivec2(8, 8));
    const RenderTextureIdSharedMem good = live.toSharedMem();
    RenderTextureId gone(glm::ivec2(8, 8));
    const RenderTextureIdSharedMem vanished = gone.toSharedMem();
    // Assigning an empty id releases the surface of its only holder. The record copied before that
    // still carries the number, which now leads nowhere.
    gone = RenderTextureId();
    ASSERT_FALSE(MacStandIn::surfaceExists(vanished.surfaceId));

    const std::string failed = "RenderTextureId: construction failed, proceeding with invalid id";
    struct Case {
        const char* name;
        std::function<void(RenderTextureIdSharedMem&)> change;
        bool valid;
        std::vector<std::string> errors;
    };
    // A broken header or index gives two error lines, the cause and then the general one, while a
    // vanished surface gives only its own. The header bytes are logged as numbers: 'X' is 88, 'R'
    // is 82 and 'T' is 84.
    const std::vector<Case> cases = {
        {"good", [](auto&) {}, true, {}},
        {"byte 2 ignored", [](auto& r) { r.reserved = 9; }, true, {}},
        {"bad first byte", [](auto& r) { r.magic[0] = 'X'; }, false,
         {"Invalid shared mem render texture header: 88 84", failed}},
        {"bad second byte", [](auto& r) { r.magic[1] = 0; }, false,
         {"Invalid shared mem render texture header: 82 0", failed}},
        {"zero index", [](auto& r) { r.index = 0; }, false, {"Invalid shared mem index", failed}},
        {"vanished surface", [&](auto& r) { r = vanished; }, false,
         {"Unable to lookup IOSurface: " + std::to_string(vanished.surfaceId)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so no change carries over to the next one.
        RenderTextureIdSharedMem record = good;
        c.change(record);
        log_.clear();
        RenderTextureId opened(alm_, record);
        EXPECT_EQ(opened.isValid(), c.valid);
        std::vector<std::string> errors;
        // Only errors are compared, in order and in full; lines of other levels do not count.
        for (const auto& line : log_.messages())
            if (line.first == LogLevel::Error)
                errors.push_back(line.second);
        EXPECT_EQ(errors, c.errors);
        if (c.valid) {
            EXPECT_EQ(opened.getInd(), good.index);
            EXPECT_EQ(opened.getSize(), glm::ivec2(8, 8));
        } else {
            EXPECT_EQ(opened.getInd(), 0);
            EXPECT_EQ(text(opened), "RenderTextureId(invalid)");
        }
    }
}

TEST_F(MacRenderTextureIdTest, IsSameComparesTheSurfaceNumberOnly)
{
    RenderTextureId id(glm::ivec2(4, 4));
    RenderTextureId other(glm::ivec2(4, 4));
    RenderTextureIdSharedMem record = id.toSharedMem();
    EXPECT_TRUE(id.isSame(record));
    // With magic and index cleared the record no longer counts as set, as its text below shows,
    // yet isSame still matches it by the surface number.
    record.magic[0] = 0;
    record.index = 0;
    EXPECT_TRUE(id.isSame(record)) << "header and index are not compared";
    EXPECT_FALSE(other.isSame(record));
    EXPECT_FALSE(RenderTextureId().isSame(RenderTextureIdSharedMem())) << "an invalid id names nothing";
    EXPECT_EQ(text(record), "RenderTextureIdSharedMem(unset)");
    EXPECT_EQ(text(RenderTextureIdSharedMem()), "RenderTextureIdSharedMem(unset)");
}

TEST_F(MacRenderTextureIdTest, InvalidIdsRefuseTheRecordAndNoIdKnowsItsMemorySize)
{
    const std::string unsupported = "RenderTextureId::getDericeMemorySize() not supported on this platform";
    RenderTextureId empty;
    RenderTextureId valid(glm::ivec2(4, 4));
    // Moving leaves valid without a surface, so the loop checks that a moved-from id behaves like
    // one that never had any.
    RenderTextureId moved(std::move(valid));
    for (const RenderTextureId* id : {&empty, &valid}) {
        EXPECT_EQ(thrownText([&] { id->toSharedMem(); }), "toSharedMem called on invalid RenderTextureId");
        EXPECT_EQ(id->getSize(), glm::ivec2(0, 0));
        EXPECT_EQ(thrownText([&] { id->getDeviceMemorySize(); }), unsupported);
    }
    EXPECT_EQ(thrownText([&] { moved.getDeviceMemorySize(); }), unsupported);
}

// Each surface goes exactly when its last id does: moving hands it over, assigning releases
// the target's own, and assigning an id to itself keeps everything.
TEST_F(MacRenderTextureIdTest, MovesAndSelfAssignmentReleaseEachSurfaceOnce)
{
    RenderTextureId a(glm::ivec2(4, 4));
    RenderTextureId b(glm::ivec2(4, 4));
    const uint32_t first = a.surface()->surfaceId();
    const uint32_t second = b.surface()->surfaceId();
    const uint8_t index = a.getInd();
    EXPECT_EQ(MacSurface::liveCount(), liveBefore_ + 2);

    RenderTextureId& alias = a;
    // An assignment that released the target's surface before taking the source's would lose it
    // here, as both are one object. The number, the index and the live count must all stay.
    a = std::move(alias);
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(a.surface()->surfaceId(), first);
    EXPECT_EQ(a.getInd(), index);
    EXPECT_EQ(MacSurface::liveCount(), liveBefore_ + 2);

    // Drops the second surface, which b held alone, and hands over the first together with its
    // index, so the live count falls by one and not by two.
    b = std::move(a);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(thrownText([&] { a.toSharedMem(); }), "toSharedMem called on invalid RenderTextureId");
    EXPECT_EQ(b.surface()->surfaceId(), first);
    EXPECT_EQ(b.getInd(), index);
    EXPECT_FALSE(MacStandIn::surfaceExists(second));
    EXPECT_EQ(MacSurface::liveCount(), liveBefore_ + 1);

    {
        // The last move: c is now the only holder, so the first surface lasts until the end of
        // this block and no longer.
        RenderTextureId c(std::move(b));
        EXPECT_FALSE(b.isValid());
        EXPECT_EQ(c.getInd(), index);
        EXPECT_TRUE(MacStandIn::surfaceExists(first));
    }
    EXPECT_FALSE(MacStandIn::surfaceExists(first));
    EXPECT_EQ(MacSurface::liveCount(), liveBefore_);
}

} // namespace
