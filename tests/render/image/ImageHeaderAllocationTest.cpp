// A header cannot make the readers allocate for pixels the file does not bring: this binary
// records the largest request of the global operator new while such files are loaded.
#include "render/image/Image.h"

#include "support/Thrown.h"

#include "support/CountingNew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// The largest single request while loading, and the error the load threw.
std::pair<size_t, std::string> load(const std::vector<uint8_t>& file)
{
    Image image;
    VeyrTest::largestNew = 0;
    VeyrTest::countingNew = true;
    std::string error = thrownText([&] { image.load(MemBuf<const uint8_t>(file.data(), file.size())); });
    VeyrTest::countingNew = false;
    return {VeyrTest::largestNew.load(), error};
}

void set32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }

} // namespace

// Both files used to be allocated for from their headers before their length was checked:
// 30 GB of pixels for the bitmap, a table of 2^31 - 1 levels for the DDS.
TEST(ImageHeaderAllocation, ClaimsBeyondTheDataFailBeforeAllocating)
{
    std::vector<uint8_t> bmp(54);
    bmp[0] = 'B';
    bmp[1] = 'M';
    set32(bmp, 10, 54);
    set32(bmp, 18, 100000);
    set32(bmp, 22, 100000);
    bmp[26] = 1;
    bmp[28] = 24;

    std::vector<uint8_t> dds(128);
    std::memcpy(dds.data(), "DDS ", 4);
    set32(dds, 4, 124);
    set32(dds, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000);
    set32(dds, 12, 16);
    set32(dds, 16, 16);
    set32(dds, 28, 0x7FFFFFFF);
    set32(dds, 76, 32);
    set32(dds, 80, 0x4);
    std::memcpy(&dds[84], "DXT1", 4);
    set32(dds, 108, 0x1000);

    struct Case {
        const std::vector<uint8_t>& file;
        std::string expected;
    } cases[] = {
        {bmp, "Unable to load image (54 bytes): Image length is too small"},
        {dds, "Unable to load image (128 bytes): insufficient data"},
    };
    for (const auto& c : cases) {
        const auto [largest, error] = load(c.file);
        EXPECT_EQ(error, c.expected);
        // The only allocations are the error texts (their builder reserves 256 bytes).
        EXPECT_GT(largest, 0u) << "the VeyrTest::countingNew operator new is the one in use";
        EXPECT_LE(largest, 1024u) << c.expected;
    }
}
