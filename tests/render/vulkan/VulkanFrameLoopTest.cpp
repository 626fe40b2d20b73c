// ctest-labels: vulkan
// The frame's rules by the pixels a pass leaves in a render texture: the clip-space correction and the
// full mask before the first camera, each camera's viewport and mask, the return to the whole
// target, and a render texture drawn by one pass sampled by another.
#include "support/VulkanPassFixture.h"

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr Rgba kRedClear{255, 0, 0, 255};
constexpr Rgba kGreenClear{0, 255, 0, 255};
constexpr Rgba kBlueClear{0, 0, 255, 255};
const glm::vec4 kRedF(1.f, 0.f, 0.f, 1.f);
const glm::vec4 kGreenF(0.f, 1.f, 0.f, 1.f);
const glm::vec4 kBlueF(0.f, 0.f, 1.f, 1.f);

// Quads by their place on the target, y up as the projection sees it.
constexpr Rect<float> kWhole{-1.f, -1.f, 1.f, 1.f};
constexpr Rect<float> kUpperHalf{-1.f, 0.f, 1.f, 1.f};
constexpr Rect<float> kUpperLeft{-1.f, 0.f, 0.f, 1.f};
constexpr Rect<float> kUpperRight{0.f, 0.f, 1.f, 1.f};
constexpr Rect<float> kLowerLeft{-1.f, -1.f, 0.f, 0.f};
constexpr Rect<float> kLowerRight{0.f, -1.f, 1.f, 0.f};

class VulkanFrameLoopTest : public VulkanPassFixture {
protected:
    static constexpr uint32_t kW = 8;
    static constexpr uint32_t kH = 8;

    // Each quarter of the image (rows top first) has the expected colour in every pixel.
    void expectQuarters(const Pixels& pixels, Rgba upperLeft, Rgba upperRight, Rgba lowerLeft, Rgba lowerRight)
    {
        for (uint32_t y = 0; y < pixels.height; ++y)
            for (uint32_t x = 0; x < pixels.width; ++x) {
                const bool left = x < pixels.width / 2;
                const bool upper = y < pixels.height / 2;
                const Rgba expected = upper ? (left ? upperLeft : upperRight) : (left ? lowerLeft : lowerRight);
                ASSERT_TRUE(pixelNear(pixels.at(x, y), expected, 0)) << "at " << x << ", " << y;
            }
    }
};

TEST_F(VulkanFrameLoopTest, EntitiesBeforeTheFirstCameraHaveTheCorrectionAloneAndEveryMaskBit)
{
    auto t = renderTexture(kW, kH);
    auto p = pass(t);
    // y > 0 before the correction: the image's top rows. The highest mask bit alone still meets
    // the all-bits mask in force before any camera.
    p->add(colourQuad(kUpperHalf, kRedF, 0x80000000u));
    p->drawWithoutWaiting(LoadAction::Clear);
    expectQuarters(read(*t), kRedClear, kRedClear, kWhiteClear, kWhiteClear);
}

TEST_F(VulkanFrameLoopTest, CamerasWithLeftAndRightViewportsEachDrawIntoTheirHalf)
{
    auto t = renderTexture(kW, kH);
    auto p = pass(t);
    p->add(camera(Rect<int>{0, 0, int(kW / 2), int(kH)}));
    p->add(colourQuad(kWhole, kRedF));
    p->add(camera(Rect<int>{int(kW / 2), 0, int(kW), int(kH)}));
    p->add(colourQuad(kWhole, kGreenF));
    p->drawWithoutWaiting(LoadAction::Clear);
    expectQuarters(read(*t), kRedClear, kGreenClear, kRedClear, kGreenClear);
}

TEST_F(VulkanFrameLoopTest, CameraWithoutViewportAfterOneWithDrawsOnTheWholeTargetAgain)
{
    auto t = renderTexture(kW, kH);
    auto p = pass(t);
    p->add(camera(Rect<int>{0, 0, int(kW / 2), int(kH)}));
    p->add(colourQuad(kWhole, kRedF));
    // Also the right half: the scissor of the first camera no longer cuts it off.
    p->add(camera());
    p->add(colourQuad(kUpperHalf, kGreenF));
    p->drawWithoutWaiting(LoadAction::Clear);
    expectQuarters(read(*t), kGreenClear, kGreenClear, kRedClear, kWhiteClear);
}

TEST_F(VulkanFrameLoopTest, EachCameraDrawsOnlyTheEntitiesSharingAMaskBit)
{
    auto t = renderTexture(kW, kH);
    auto p = pass(t);
    p->add(camera({}, 0b01));
    p->add(colourQuad(kUpperLeft, kRedF, 0b01));
    p->add(colourQuad(kUpperRight, kGreenF, 0b10));
    p->add(camera({}, 0b10));
    p->add(colourQuad(kLowerLeft, kRedF, 0b01));
    p->add(colourQuad(kLowerRight, kBlueF, 0b110));
    p->drawWithoutWaiting(LoadAction::Clear);
    expectQuarters(read(*t), kRedClear, kWhiteClear, kWhiteClear, kBlueClear);
}

TEST_F(VulkanFrameLoopTest, RenderTextureDrawnByOnePassIsSampledByAnEntityOfAnother)
{
    auto source = renderTexture(kW, kH);
    auto first = pass(source);
    first->add(colourQuad(kUpperHalf, kBlueF));
    first->drawWithoutWaiting(LoadAction::Clear);

    auto sampler = entity(Shader::PureTexture, mesh(fullQuad()));
    sampler->setTexture(source->getTexture());
    auto t = renderTexture(kW, kH);
    auto second = pass(t);
    second->add(sampler);
    second->drawWithoutWaiting(LoadAction::Clear);

    expectQuarters(read(*t), kBlueClear, kBlueClear, kWhiteClear, kWhiteClear);
}

} // namespace
