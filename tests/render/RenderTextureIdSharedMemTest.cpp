// The 128-byte record as a reader sees it, and what an import makes of a record that names no
// texture.
#include "render/RenderTextureId.h"

#include "common/AppLifecycleManager.h"
#include "common/Log.h"
#include "render/RenderTextureTestSupport.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace Veyr;
using namespace VeyrTest;

namespace {

std::string logged(const RenderTextureIdSharedMem& record)
{
    Log line(LogLevel::Debug);
    line << record;
    std::string text = line.text;
    line.text.clear(); // not sent
    return text;
}

} // namespace

TEST(RenderTextureIdSharedMemTest, ReadingARecord)
{
    const std::string full(112, 'p');
    struct Case {
        const char* name;
        RenderTextureIdSharedMem record;
        bool set;
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"all zeros", RenderTextureIdSharedMem(), false, "", "RenderTextureIdSharedMem(unset)"},
        {"a path of 112 bytes has no NUL", makeRecord('R', 'T', 7, full), true, full,
         "RenderTextureIdSharedMem(7, " + full + ")"},
        {"the path ends at the first NUL", makeRecord('R', 'T', 255, std::string("/tmp/a\0/b", 9)), true, "/tmp/a",
         "RenderTextureIdSharedMem(255, /tmp/a)"},
        {"index 0 names nothing", makeRecord('R', 'T', 0, "/tmp/s"), false, "/tmp/s", "RenderTextureIdSharedMem(unset)"},
        {"wrong magic", makeRecord('T', 'R', 3, "/tmp/s"), false, "/tmp/s", "RenderTextureIdSharedMem(unset)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.isSet(), c.set);
        EXPECT_EQ(c.record.getPath(), c.path);
        EXPECT_EQ(logged(c.record), c.text);
    }
    // Byte 2 is not looked at.
    RenderTextureIdSharedMem odd = makeRecord('R', 'T', 1, "/x");
    reinterpret_cast<unsigned char*>(&odd)[2] = 0xFF;
    EXPECT_TRUE(odd.isSet());
}

// A record without magic or index gives an empty id and two error lines, without throwing and
// without any connection attempt.
TEST(RenderTextureIdSharedMemTest, RefusedRecordsImportAsEmptyIds)
{
    struct Case {
        const char* name;
        RenderTextureIdSharedMem record;
        std::string firstError;
    };
    const Case cases[] = {
        {"all zeros", RenderTextureIdSharedMem(), "Invalid shared mem render texture header: 0 0"},
        {"wrong magic", makeRecord('R', 'X', 4, "/tmp/socket"), "Invalid shared mem render texture header: 82 88"},
        {"index 0", makeRecord('R', 'T', 0, "/tmp/socket"), "Invalid shared mem index"},
    };
    AppLifecycleManager alm(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        RenderTextureId id(alm, c.record);
        const std::vector<std::pair<LogLevel, std::string>> expected{
            {LogLevel::Error, c.firstError},
            {LogLevel::Error, "RenderTextureId: construction failed, proceeding with invalid id"}};
        EXPECT_EQ(capture.messages(), expected);
        EXPECT_FALSE(id.isValid());
        EXPECT_EQ(id.getInd(), 0);
        EXPECT_EQ(id.getSize(), glm::ivec2(0, 0));
        EXPECT_EQ(id.getDeviceMemorySize(), 0u);
        EXPECT_EQ(id.origFd(), -1);
        EXPECT_EQ(id.transFd(), -1);
        EXPECT_FALSE(id.isSame(c.record));
    }
}

// An empty id names nothing: it cannot be written to a record or imported, and it logs as
// invalid.
TEST(RenderTextureIdSharedMemTest, AnEmptyIdNamesNothing)
{
    RenderTextureId empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.getInd(), 0);
    EXPECT_FALSE(empty.leak().valid());
    EXPECT_FALSE(empty.isSame(RenderTextureIdSharedMem()));
    EXPECT_EQ(thrownText([&] { empty.toSharedMem(); }), "toSharedMem called on invalid RenderTextureId");
    EXPECT_EQ(thrownText([&] { empty.importSharedTextureInfo(); }),
              "RenderTextureId: `getSharedTextureInfo` called from an invalid instance");
    EXPECT_EQ(thrownText([&] { Details::ThrowStream("") << empty; }), "RenderTextureId(invalid)");
    // An invalid id draws no index: the first draw of this process is still 2.
    EXPECT_EQ(generateIndex(), 2);
}
