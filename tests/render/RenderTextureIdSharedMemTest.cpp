// The 128-byte record as a reader sees it.
#include "render/RenderTextureIdSharedMem.h"

#include "common/Log.h"
#include "render/RenderTextureTestSupport.h"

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
