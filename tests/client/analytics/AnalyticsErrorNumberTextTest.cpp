// The analytics files' error messages name the system error that caused them, under an
// allocator that changes errno on every call (as any allocation may, even a successful one).
#include "client/analytics/AnalyticsEventFile.h"
#include "common/SysErr.h"

#include "support/ErrnoChangingNew.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

using VeyrTest::allocatorChangesErrno;

using namespace Veyr;
namespace fs = std::filesystem;

namespace {

// The one Error line a failed write leaves, with the allocator changing errno throughout.
std::string errorOfWrite(const VeyrTest::LogCapture& log)
{
    const size_t before = log.messages().size();
    EventBatch batch(1);
    batch.front().name = "SessionUpdate";
    allocatorChangesErrno = true;
    const bool written = persistToDisk(batch);
    allocatorChangesErrno = false;
    EXPECT_FALSE(written);
    const auto all = log.messages();
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].first == LogLevel::Error)
            return all[i].second;
    return "no error";
}

// The folder for the files' making, "tmp", read errno after its message had begun to allocate.
TEST(AnalyticsErrorNumberText, TmpThatIsNoFolderOfItsOwnIsReportedWithItsError)
{
    VeyrTest::LogCapture log;
    const fs::path directory = analyticsDirectory(true);
    const fs::path tmp = directory / "tmp";
    struct Case {
        const char* name;
        void (*setUp)(const fs::path& tmp);
        int error;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& at) { std::ofstream(at) << "x"; }, ENOTDIR},
        {"a link to a folder", [](const fs::path& at) { fs::create_directory_symlink(at.parent_path(), at); }, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        c.setUp(tmp);
        EXPECT_EQ(errorOfWrite(log), "Unable to write analytics file: unable to make directory " + tmp.string() +
                                         ": " + SysErr::fromErrno(c.error).text());
    }
    fs::remove_all(tmp);
}

} // namespace
