// The camera images under a service that rewrites them as fast as it can: every image the
// headset object accepts must be one whole frame, never parts of two.
// ctest-labels: threads
#include "client/headset/HeadsetQueryFixture.h"

using namespace Veyr;
using namespace VeyrTest;

namespace {

// The simulated picture: byte (x, y) of frame f is x + y + f, rows `width` bytes long. The
// first wrong byte's index, or -1 when the whole image belongs to its header's frame.
long firstForeignByte(const Veyr_BitmapImage& image, uint64_t frame, uint32_t width)
{
    for (uint64_t i = 0; i < image.image.length; ++i) {
        const uint64_t x = i % width, y = i / width;
        if (image.image.data[i] != static_cast<uint8_t>(x + y + frame))
            return static_cast<long>(i);
    }
    return -1;
}

class ClientHeadsetImageStressTest : public HeadsetQueryFixture {};

TEST_F(ClientHeadsetImageStressTest, FloodedImagesAreAcceptedOnlyWhole)
{
    ClientHeadsetImpl& h = ready(Veyr_ClientCapabilities_EyesImage | Veyr_ClientCapabilities_PositionImage);
    // A region not yet written is all zeros, which passes the check as an empty image.
    ASSERT_TRUE(eventually([&] { return service_->imagesPublished() >= 2; }));
    service_->setImageFlood(true);
    const uint64_t publishedBefore = service_->imagesPublished();

    int accepted = 0, unreadable = 0, foreign = 0;
    uint64_t lastEyeFrame = 0;
    const auto start = std::chrono::steady_clock::now();
    // Until enough whole images got through a flood that ran long enough, or time is up on a
    // slow machine. (On a loaded machine the flooding thread may get little time: forty whole
    // images can come through before it has written fifty.)
    while ((accepted < 40 || service_->imagesPublished() - publishedBefore <= 50) && millisecondsSince(start) < 8000) {
        Veyr_FrameTimestamp stamp{};
        const Veyr_ErrorCode eyeError = h.fetchEyeTrackingData(&stamp);
        Veyr_BitmapImage image{};
        ASSERT_EQ(eyeError, h.getEyesImageData(image));
        if (eyeError == Veyr_ErrorCode_None) {
            ++accepted;
            ASSERT_EQ(640u * 240u, image.image.length);
            EXPECT_GE(stamp.id, lastEyeFrame) << "frames go forward";
            lastEyeFrame = stamp.id;
            const long at = firstForeignByte(image, stamp.id, 640);
            foreign += at >= 0;
            EXPECT_EQ(-1, at) << "eye frame " << stamp.id;
        } else {
            ASSERT_EQ(Veyr_ErrorCode_Data_Unreadable, eyeError);
            ++unreadable;
        }

        const Veyr_ErrorCode positionError = h.fetchPoseData(&stamp);
        ASSERT_EQ(positionError, h.getPositionImageData(image));
        if (positionError == Veyr_ErrorCode_None) {
            ++accepted;
            ASSERT_EQ(640u * 480u, image.image.length);
            const long at = firstForeignByte(image, stamp.id, 640);
            foreign += at >= 0;
            EXPECT_EQ(-1, at) << "position frame " << stamp.id;
        } else {
            ASSERT_EQ(Veyr_ErrorCode_Data_Unreadable, positionError);
            ++unreadable;
        }
        if (foreign > 3)
            break;
    }
    service_->setImageFlood(false);
    const uint64_t published = service_->imagesPublished() - publishedBefore;
    RecordProperty("accepted", accepted);
    RecordProperty("unreadable", unreadable);
    RecordProperty("published", static_cast<int>(published));
    EXPECT_EQ(0, foreign);
    EXPECT_GT(published, 50u) << "the flood ran";
    EXPECT_GT(accepted, 0) << "whole images still get through";

    // Once the service writes at its own pace again, the next image is taken.
    ASSERT_TRUE(eventually([&] { return h.fetchEyeTrackingData(nullptr) == Veyr_ErrorCode_None; }));
}

} // namespace
