// Surfaces as POSIX shared memory named after their number: a header with the size and a count
// of references held across processes, then the pixels. The last reference of any process
// removes the name, so a later look-up fails as it would once the system dropped the surface.
#include "render/macos/SurfaceStore.h"
#include "platform/macos/standin/SurfaceControls.h"

#include "common/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Veyr {

namespace {

using MacPlatform::MacSurface;
using MacPlatform::SurfaceProperties;

// At the start of every segment. The count is shared by all processes, so it must be lock-free
// to work across address spaces.
struct SegmentHeader {
    std::atomic<uint32_t> references;
    uint32_t surfaceId;
    int32_t width;
    int32_t height;
    int32_t bytesPerElement;
    uint32_t reserved;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the count is shared between processes");
constexpr size_t pixelOffset = 64;
static_assert(sizeof(SegmentHeader) <= pixelOffset);

// Far beyond any render texture; refusing it keeps a hostile size from exhausting memory.
constexpr int32_t maxSide = 16384;

std::string segmentName(uint32_t surfaceId) { return "/veyr-surface." + std::to_string(surfaceId); }

class StandInSurface final : public MacSurface {
public:
    StandInSurface(void* mapping, size_t length) : mapping_(mapping), length_(length) {}

    ~StandInSurface() override
    {
        // The last holder anywhere takes the name away; the mapping itself stays valid until
        // each process unmaps it.
        if (header().references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            ::shm_unlink(segmentName(header().surfaceId).c_str());
        ::munmap(mapping_, length_);
    }

    uint32_t surfaceId() const override { return header().surfaceId; }
    int32_t width() const override { return header().width; }
    int32_t height() const override { return header().height; }

    uint8_t* pixels() const { return static_cast<uint8_t*>(mapping_) + pixelOffset; }
    size_t byteCount() const { return length_ - pixelOffset; }

private:
    SegmentHeader& header() const { return *static_cast<SegmentHeader*>(mapping_); }

    void* mapping_;
    size_t length_;
};

std::mutex controlsMutex;
SurfaceProperties lastProperties;
bool refusing = false;
uint32_t nextSurfaceId = 0; // 0: draw one
int32_t refusedWidth = 0;
int32_t refusedHeight = 0;

bool refused(const SurfaceProperties& properties)
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    lastProperties = properties;
    return refusing && properties.width == refusedWidth && properties.height == refusedHeight;
}

uint32_t randomSurfaceId()
{
    {
        std::lock_guard<std::mutex> lock(controlsMutex);
        if (const uint32_t chosen = std::exchange(nextSurfaceId, 0))
            return chosen;
    }
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t id = 0;
    while (id == 0)
        id = static_cast<uint32_t>(generator());
    return id;
}

// A fresh, exclusively created segment of the length; -1 when none could be made.
FileDescriptor createSegment(size_t length, uint32_t& surfaceId)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        surfaceId = randomSurfaceId();
        FileDescriptor fd(::shm_open(segmentName(surfaceId).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue; // another surface has the number: draw again
            return {};
        }
        if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
            ::shm_unlink(segmentName(surfaceId).c_str());
            return {};
        }
        return fd;
    }
    return {};
}

} // namespace

namespace MacPlatform::SurfaceStore {

MacSurface* create(const SurfaceProperties& properties)
{
    if (refused(properties))
        return nullptr;
    if (properties.width <= 0 || properties.height <= 0 || properties.width > maxSide ||
        properties.height > maxSide || properties.bytesPerElement <= 0 || properties.bytesPerElement > 16)
        return nullptr;
    const size_t length = pixelOffset + static_cast<size_t>(properties.width) *
                                            static_cast<size_t>(properties.height) *
                                            static_cast<size_t>(properties.bytesPerElement);
    uint32_t surfaceId = 0;
    FileDescriptor fd = createSegment(length, surfaceId);
    if (!fd.valid())
        return nullptr;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        ::shm_unlink(segmentName(surfaceId).c_str());
        return nullptr;
    }
    // The segment is zero-filled; the count goes in last, and with it the surface can be found.
    auto* header = static_cast<SegmentHeader*>(mapping);
    header->surfaceId = surfaceId;
    header->width = properties.width;
    header->height = properties.height;
    header->bytesPerElement = properties.bytesPerElement;
    header->references.store(1, std::memory_order_release);
    // A surface that is not global is still made the same way: nothing here looks at who asks.
    return makeMacObject<StandInSurface>(mapping, length).release();
}

MacSurface* lookup(uint32_t surfaceId)
{
    FileDescriptor fd(::shm_open(segmentName(surfaceId).c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd.valid())
        return nullptr;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || static_cast<size_t>(info.st_size) < pixelOffset)
        return nullptr;
    const auto length = static_cast<size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    auto* header = static_cast<SegmentHeader*>(mapping);
    // Written by another process: the size must fit the segment before anyone reads pixels.
    const bool consistent = header->surfaceId == surfaceId && header->width > 0 && header->height > 0 &&
                            header->width <= maxSide && header->height <= maxSide &&
                            header->bytesPerElement > 0 && header->bytesPerElement <= 16 &&
                            pixelOffset + static_cast<size_t>(header->width) * static_cast<size_t>(header->height) *
                                              static_cast<size_t>(header->bytesPerElement) <=
                                length;
    // A count that already reached 0 belongs to a surface on its way out: never revive it.
    uint32_t held = header->references.load(std::memory_order_acquire);
    while (consistent && held != 0 &&
           !header->references.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel))
    {
    }
    if (!consistent || held == 0) {
        ::munmap(mapping, length);
        return nullptr;
    }
    return makeMacObject<StandInSurface>(mapping, length).release();
}

} // namespace MacPlatform::SurfaceStore

namespace MacStandIn {

uint8_t* surfacePixels(const MacSurface& surface) { return static_cast<const StandInSurface&>(surface).pixels(); }

size_t surfaceByteCount(const MacSurface& surface)
{
    return static_cast<const StandInSurface&>(surface).byteCount();
}

SurfaceProperties lastSurfaceProperties()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    return lastProperties;
}

void refuseSurfaceSize(int32_t width, int32_t height)
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    refusing = true;
    refusedWidth = width;
    refusedHeight = height;
}

void acceptEverySurfaceSize()
{
    std::lock_guard<std::mutex> lock(controlsMutex);
    refusing = false;
}

void useSurfaceIdNext(uint32_t surfaceId)
{
    ::shm_unlink(segmentName(surfaceId).c_str());
    std::lock_guard<std::mutex> lock(controlsMutex);
    nextSurfaceId = surfaceId;
}

bool surfaceExists(uint32_t surfaceId)
{
    FileDescriptor fd(::shm_open(segmentName(surfaceId).c_str(), O_RDONLY | O_CLOEXEC, 0));
    return fd.valid();
}

} // namespace MacStandIn

} // namespace Veyr
