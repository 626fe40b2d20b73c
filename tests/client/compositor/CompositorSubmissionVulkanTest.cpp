// ctest-labels: vulkan
// Submission on lavapipe to veyr-sim-compositor run as its own program, against a layer size
// the compositor asks for past what the device can make.
#include "ProgramCompositorFixture.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using namespace VeyrTest;

namespace {

class SubmissionVulkanTest : public ProgramCompositorFixture {
protected:
    void prepare() override
    {
        limit_ = physicalDevice.getProperties().limits.maxImageDimension2D;
    }

    uint32_t limit_ = 0;
};

// One side of a layer size the compositor asks for, given the device's limit.
using Side = std::function<int64_t(uint32_t)>;

struct SizeCase {
    std::string name;
    Side width;
    Side height;
    bool refused;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SubmissionSizeTest : public SubmissionVulkanTest, public ::testing::WithParamInterface<SizeCase> {};

Side fixed(int64_t v)
{
    return [v](uint32_t) { return v; };
}

const SizeCase kSizes[] = {
    {"Square65536", fixed(65536), fixed(65536), true},
    {"SquareOfIntMax", fixed(std::numeric_limits<int32_t>::max()), fixed(std::numeric_limits<int32_t>::max()), true},
    {"TwoToThe30By1", fixed(int64_t{1} << 30), fixed(1), true},
    {"OnePastTheLimitHigh", fixed(64), [](uint32_t limit) { return int64_t{limit} + 1; }, true},
    {"TheLimitWide", [](uint32_t limit) { return int64_t{limit}; }, fixed(1), false},
};

// A layer size past the device's image limit used to reach vkBindImageMemory and crash in the driver.
TEST_P(SubmissionSizeTest, SizePastTheDeviceIsRefusedBeforeAnyTextureIsMade)
{
    const SizeCase& c = GetParam();
    const int64_t width = c.width(limit_), height = c.height(limit_);
    start(width, height);
    if (HasFatalFailure())
        return;
    // Layer creation takes the compositor's size as it is.
    const Veyr_CompositorLayer layer = createLayer();
    EXPECT_EQ(layer.width, width);
    EXPECT_EQ(layer.height, height);

    const AppTexture left = appTexture(kWidth, kHeight, quadrantPixels(0));
    const AppTexture right = appTexture(kWidth, kHeight, quadrantPixels(1));
    if (!c.refused) {
        EXPECT_EQ(submit(layer.layerId, left, right, 1), Veyr_ErrorCode_None);
        EXPECT_GT(entriesOf(ports_.c_str()), 0u);
        return;
    }
    EXPECT_EQ(submit(layer.layerId, left, right, 1), Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice);
    const std::string line = "Unable to create shared render texture: " + std::to_string(width) + "x" +
                             std::to_string(height) + " is past the device's limit of " + std::to_string(limit_);
    EXPECT_TRUE(log_.contains(Veyr::LogLevel::Error, line)) << line;
    EXPECT_EQ(entriesOf(ports_.c_str()), 0u) << "no render texture was made";
    // The same again: still refused, nothing made.
    EXPECT_EQ(submit(layer.layerId, left, right, 2), Veyr_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice);
    EXPECT_EQ(entriesOf(ports_.c_str()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SubmissionSizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return info.param.name; });

} // namespace
