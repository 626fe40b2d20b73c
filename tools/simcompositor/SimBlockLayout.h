// The compositor's own description of a layer's shared-memory block and of the frame-sync
// semaphore's name, written from the protocol rather than taken from the library's headers: a
// test holds the two descriptions side by side, so that a slip on either end shows.
#pragma once

#include <cstddef>
#include <pthread.h>
#include <string>

namespace VeyrSim::Compositor {

// Byte offsets in the block (Linux form): four eye records, the buffer index, the lock, and
// the resolution the compositor asks for.
namespace BlockLayout {

inline constexpr size_t size = 1056;

inline constexpr size_t eyeRecordSize = 248;
// Eye 0 is the left, 1 the right; buffer 0 or 1.
constexpr size_t eyeRecord(int eye, int buffer)
{
    return 2 * eyeRecordSize * static_cast<size_t>(eye) + eyeRecordSize * static_cast<size_t>(buffer);
}

inline constexpr size_t bufferIndex = 992;
// A process-shared mutex; 48 bytes are kept for it whatever the platform's mutex takes.
inline constexpr size_t lock = 1000;
inline constexpr size_t lockSize = 48;
inline constexpr size_t width = 1048;
inline constexpr size_t height = 1052;

// Fields of one eye record, from the record's start.
namespace EyeRecord {
inline constexpr size_t renderTextureId = 0;
inline constexpr size_t renderTextureIdSize = 128;
inline constexpr size_t frameNumber = 128;
inline constexpr size_t submitTimeNs = 136;
inline constexpr size_t reserved = 144;
inline constexpr size_t poseId = 152;
inline constexpr size_t poseTimestamp = 160;
inline constexpr size_t orientation = 168;
inline constexpr size_t angularVelocity = 184;
inline constexpr size_t angularAcceleration = 196;
inline constexpr size_t position = 208;
inline constexpr size_t velocity = 220;
inline constexpr size_t acceleration = 232;
} // namespace EyeRecord

static_assert(eyeRecord(1, 1) + eyeRecordSize == bufferIndex, "the records end where the buffer index starts");
static_assert(lock % alignof(pthread_mutex_t) == 0, "the lock is mapped in place");
static_assert(sizeof(pthread_mutex_t) <= lockSize, "the platform's mutex fits the room kept for it");
static_assert(lock + lockSize == width && height + 4 == size, "the resolution closes the block");
static_assert(EyeRecord::acceleration + 12 + 4 == eyeRecordSize, "the pose ends 4 bytes before the record");

} // namespace BlockLayout

// The macOS form: the same eye records and buffer index, then a 32-bit spin-lock word (0 free,
// 1 held, taken by compare-and-swap) and the resolution. Its records name surfaces by number
// (SurfaceRecord) instead of a socket path.
namespace MacBlockLayout {

inline constexpr size_t size = 1008;
inline constexpr size_t lock = 996;
inline constexpr size_t width = 1000;
inline constexpr size_t height = 1004;

// The render-texture record of the macOS form: magic "RT", an index at 3 (0 names nothing) and
// the surface's number at 8.
namespace SurfaceRecord {
inline constexpr size_t index = 3;
inline constexpr size_t surfaceId = 8;
} // namespace SurfaceRecord

static_assert(BlockLayout::bufferIndex + 4 == lock, "three bytes of padding follow the buffer index");
static_assert(lock % 4 == 0, "the lock word is mapped in place");
static_assert(lock + 4 == width && height + 4 == size, "the resolution closes the block");

} // namespace MacBlockLayout

// Which of the two forms a compositor's blocks take.
enum class BlockForm { Linux, MacOS };

constexpr size_t blockSize(BlockForm form)
{
    return form == BlockForm::MacOS ? MacBlockLayout::size : BlockLayout::size;
}

inline const std::string frameSyncSuffix = "_frameSync";

// The system name of a layer's frame-sync semaphore: the GUID and the suffix, cut to its last
// 20 characters as both ends do.
inline std::string frameSyncSystemName(const std::string& guid)
{
    const std::string full = guid + frameSyncSuffix;
    constexpr size_t kept = 20;
    return full.size() <= kept ? full : full.substr(full.size() - kept);
}

} // namespace VeyrSim::Compositor
