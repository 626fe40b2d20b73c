// The simulated service's publishing threads: the records at 100 Hz (images at about 33 Hz)
// with an eye-frame post each, and the image flood when asked for.
#include "SimServiceImpl.h"

#include "SimPlayback.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>

namespace VeyrSim {

using namespace Veyr::SharedMem;

namespace {

uint64_t monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

// The check-word discipline: the leading time stamp first, then the rest of the header
// and the pixels, then the trailing check word, so that a reader who sees both equal (the
// trailing one read first) has a complete image. Called under imageMutex.
template <class Image>
void SimService::Impl::publishImage(const Region& region, Image& image)
{
    if (imageFlood || image.timestamp <= lastImageStamp)
        image.timestamp = lastImageStamp + 1;
    lastImageStamp = image.timestamp;
    const size_t stampEnd = offsetof(Image, timestamp) + sizeof image.timestamp;
    const size_t headerSize = offsetof(Image, pixels);
    region.storeLeading(offsetof(Image, timestamp), image.timestamp);
    region.write(stampEnd, reinterpret_cast<const unsigned char*>(&image) + stampEnd, headerSize - stampEnd);
    region.write(headerSize, image.pixels, std::min<size_t>(image.length, sizeof image.pixels));
    // A torn check word never equals any stamp: "stamp + 1" would equal the next image's
    // leading stamp while that image is being written, which a reader rightly takes as whole.
    const uint64_t check = tornImages ? image.timestamp | (uint64_t(1) << 63) : image.timestamp;
    region.storeRelease(offsetof(Image, trailingCheck), check);
    ++imagesPublished;
}

void SimService::Impl::publishLoop()
{
    auto eyeImage = std::make_unique<EyeImage>();
    auto positionImage = std::make_unique<PositionImage>();

    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(10);
    HeadsetState_2 state{};
    ETResults_2 eye{};
    Poses_1 poses{};
    for (uint64_t frame = 1;; ++frame) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t now = monotonicMs();
        fillHeadsetState(state, now);
        fillEyeTracking(eye, options.play, seconds, frame, now, device.calibration());
        fillPoses(poses, options.play, seconds, frame, now);
        Metrics_1 metrics{};
        fillMetrics(metrics);
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            if (script.headsetState)
                script.headsetState(state);
            if (script.eyeTracking)
                script.eyeTracking(eye);
            if (script.poses)
                script.poses(poses);
            if (script.metrics)
                script.metrics(metrics);
            regions[DataType::HeadsetState]->write(0, &state, sizeof state);
            regions[DataType::ETResults]->write(0, &eye, sizeof eye);
            regions[DataType::Poses]->write(0, &poses, posesCopiedSize);
            regions[DataType::Metrics]->write(0, &metrics, sizeof metrics);
            appliedGeneration = scriptGeneration;
        }
        scriptApplied.notify_all();
        if (frame % 3 == 1 && !imageFlood) {
            std::lock_guard<std::mutex> lock(imageMutex);
            fillEyeImage(*eyeImage, frame / 3, now);
            publishImage(*regions[DataType::EyeImage], *eyeImage);
            fillPositionImage(*positionImage, frame / 3, now);
            publishImage(*regions[DataType::PositionImage], *positionImage);
        }
        if (frame == 1) {
            std::lock_guard<std::mutex> lock(firstFrameMutex);
            firstFrameWritten = true;
            firstFrame.notify_all();
        }
        if (!eyeFramesPaused) {
            if (options.beforeEyeFramePost)
                options.beforeEyeFramePost(eye.frameId);
            eyeFrameSync->post();
            ++eyeFrames;
        }

        auto next = start + period * static_cast<int64_t>(frame);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (waitForStop(static_cast<int>(std::max<int64_t>(0, left.count()))))
            return;
    }
}

// Images back to back while the flood is on, so that the regions are being written
// nearly all the time. Two pictures per kind are made once and alternate: the picture of
// frame f repeats every 256 frames, so frames 1, 2, 257, 258, 513... need only those two.
// Each image gets a time stamp of its own, so that two never share check words.
void SimService::Impl::floodLoop()
{
    std::unique_ptr<EyeImage> eyeImages[2] = {std::make_unique<EyeImage>(), std::make_unique<EyeImage>()};
    std::unique_ptr<PositionImage> positionImages[2] = {std::make_unique<PositionImage>(),
                                                        std::make_unique<PositionImage>()};
    for (uint64_t k = 0; k < 2; ++k) {
        fillEyeImage(*eyeImages[k], k + 1, 0);
        fillPositionImage(*positionImages[k], k + 1, 0);
    }
    for (uint64_t k = 0;; ++k) {
        if (!imageFlood) {
            if (waitForStop(5))
                return;
            continue;
        }
        const uint64_t frame = 1 + k % 2 + 256 * (k / 2);
        {
            std::lock_guard<std::mutex> lock(imageMutex);
            EyeImage& eye = *eyeImages[k % 2];
            eye.frameNumber = frame;
            publishImage(*regions[DataType::EyeImage], eye);
            PositionImage& position = *positionImages[k % 2];
            position.frameNumber = frame;
            publishImage(*regions[DataType::PositionImage], position);
        }
        if (waitForStop(0))
            return;
    }
}

} // namespace VeyrSim
