// The shared-memory block of one compositor layer, as both processes lay it out, and the
// helpers through which this process takes and releases the block's lock and flips its
// buffer index. Submission, the mirror and the connection all go through these helpers.
#pragma once

#include "render/RenderTextureIdSharedMem.h"

#include <boost/interprocess/exceptions.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <type_traits>

namespace Veyr {

// One eye of one buffer: which shared render texture holds the image and the pose it was
// rendered with. Written by this process without the block's lock, into the buffer the index
// names; read by the compositor from the other buffer.
struct CompositorLayerEyeRecord {
    RenderTextureIdSharedMem renderTexture;
    int64_t frameNumber = 0;
    int64_t submitTimeNs = 0;
    int32_t zero = 0; // always written 0
    uint8_t padding0[4] = {};
    uint64_t poseId = 0;
    uint64_t poseTimestamp = 0;
    float orientation[4] = {}; // x, y, z, w
    float angularVelocity[3] = {};
    float angularAcceleration[3] = {};
    float position[3] = {};
    float velocity[3] = {};
    float acceleration[3] = {};
    uint8_t padding1[4] = {};
};

static_assert(sizeof(CompositorLayerEyeRecord) == 248, "the compositor reads 248-byte eye records");
static_assert(offsetof(CompositorLayerEyeRecord, renderTexture) == 0);
static_assert(offsetof(CompositorLayerEyeRecord, frameNumber) == 128);
static_assert(offsetof(CompositorLayerEyeRecord, submitTimeNs) == 136);
static_assert(offsetof(CompositorLayerEyeRecord, zero) == 144);
static_assert(offsetof(CompositorLayerEyeRecord, padding0) == 148);
static_assert(offsetof(CompositorLayerEyeRecord, poseId) == 152);
static_assert(offsetof(CompositorLayerEyeRecord, poseTimestamp) == 160);
static_assert(offsetof(CompositorLayerEyeRecord, orientation) == 168);
static_assert(offsetof(CompositorLayerEyeRecord, angularVelocity) == 184);
static_assert(offsetof(CompositorLayerEyeRecord, angularAcceleration) == 196);
static_assert(offsetof(CompositorLayerEyeRecord, position) == 208);
static_assert(offsetof(CompositorLayerEyeRecord, velocity) == 220);
static_assert(offsetof(CompositorLayerEyeRecord, acceleration) == 232);
static_assert(offsetof(CompositorLayerEyeRecord, padding1) == 244);
static_assert(std::is_trivially_copyable_v<CompositorLayerEyeRecord>);
static_assert(std::is_standard_layout_v<CompositorLayerEyeRecord>);

// The block's lock as both processes see it: a normal process-shared mutex of glibc, in 48
// bytes (the size of 64-bit Arm Linux's pthread_mutex_t, larger than the x86-64 one, so both
// builds agree on the offsets after it). This process never hands these bytes to a pthread
// function, since the compositor can write every one of them: it takes and releases the lock
// through the 32-bit lock word alone, in the protocol glibc uses for that mutex kind (0 free, 1
// held, 2 held with waiters, a process-shared futex), so the compositor's pthread_mutex_lock
// and unlock on the same bytes still interoperate. The owner is cleared where glibc expects it
// cleared; the other fields are glibc's to keep and are never read here.
struct CompositorLayerBlockMutex {
    uint32_t word = 0;
    uint32_t count = 0;
    int32_t owner = 0; // the holder's thread id, when glibc took the lock
    uint32_t users = 0;
    int32_t kind = 0;
    unsigned char rest[28] = {};
};
static_assert(sizeof(pthread_mutex_t) <= 48, "the block leaves 48 bytes for its mutex");
static_assert(sizeof(CompositorLayerBlockMutex) == 48);
static_assert(offsetof(CompositorLayerBlockMutex, word) == 0, "glibc's lock word opens the mutex");
static_assert(offsetof(CompositorLayerBlockMutex, owner) == 8, "glibc's owner follows the count");
static_assert(offsetof(CompositorLayerBlockMutex, kind) == 16);
static_assert(std::is_trivially_copyable_v<CompositorLayerBlockMutex>);

// The Linux block: 1056 bytes. eyes[eye][buffer] sits at 496 x eye + 248 x buffer. The
// buffer index names the buffer this process writes next (for the mirror layer, the one it
// reads); it is changed only while the lock is held. Width and height are written by the
// compositor before it answers the layer's registration and only read here. Every byte is
// another process's to write: nothing read from it is trusted.
struct CompositorLayerSharedMem {
    CompositorLayerEyeRecord eyes[2][2];
    uint8_t bufferIndex = 0;
    uint8_t padding[7] = {};
    CompositorLayerBlockMutex lock;
    int32_t width = 0;
    int32_t height = 0;
};

static_assert(sizeof(CompositorLayerSharedMem) == 1056, "the compositor maps 1056-byte layer blocks");
static_assert(offsetof(CompositorLayerSharedMem, eyes) == 0);
static_assert(offsetof(CompositorLayerSharedMem, eyes[0][1]) == 248);
static_assert(offsetof(CompositorLayerSharedMem, eyes[1][0]) == 496);
static_assert(offsetof(CompositorLayerSharedMem, eyes[1][1]) == 744);
static_assert(offsetof(CompositorLayerSharedMem, bufferIndex) == 992);
static_assert(offsetof(CompositorLayerSharedMem, padding) == 993);
static_assert(offsetof(CompositorLayerSharedMem, lock) == 1000);
static_assert(offsetof(CompositorLayerSharedMem, width) == 1048);
static_assert(offsetof(CompositorLayerSharedMem, height) == 1052);
static_assert(std::is_trivially_copyable_v<CompositorLayerSharedMem>);
static_assert(std::is_standard_layout_v<CompositorLayerSharedMem>);

// The macOS block: 1008 bytes, the same eye records and buffer index, the lock a spin word
// (0 free, 1 held) taken by compare-and-swap. Built on every platform, so that its layout and
// its lock are tested where the tests run.
struct CompositorLayerSharedMemMacOS {
    CompositorLayerEyeRecord eyes[2][2];
    uint8_t bufferIndex = 0;
    uint8_t padding[3] = {};
    uint32_t lock = 0;
    int32_t width = 0;
    int32_t height = 0;
};

static_assert(sizeof(CompositorLayerSharedMemMacOS) == 1008, "the macOS compositor maps 1008-byte layer blocks");
static_assert(offsetof(CompositorLayerSharedMemMacOS, eyes) == 0);
static_assert(offsetof(CompositorLayerSharedMemMacOS, eyes[0][1]) == 248);
static_assert(offsetof(CompositorLayerSharedMemMacOS, eyes[1][0]) == 496);
static_assert(offsetof(CompositorLayerSharedMemMacOS, eyes[1][1]) == 744);
static_assert(offsetof(CompositorLayerSharedMemMacOS, bufferIndex) == 992);
static_assert(offsetof(CompositorLayerSharedMemMacOS, padding) == 993);
static_assert(offsetof(CompositorLayerSharedMemMacOS, lock) == 996);
static_assert(offsetof(CompositorLayerSharedMemMacOS, width) == 1000);
static_assert(offsetof(CompositorLayerSharedMemMacOS, height) == 1004);
static_assert(std::is_trivially_copyable_v<CompositorLayerSharedMemMacOS>);
static_assert(std::is_standard_layout_v<CompositorLayerSharedMemMacOS>);

// The block of the platform this library is built for: the Linux form in the Linux library,
// the macOS form in the flavour. Only the platform's own file (linux/PlatformLayerBlock.h,
// macos/PlatformLayerBlock.h) completes the type, as its form; the rest of this layer reaches
// the block through the functions below, whose bodies lie beside it, and is the same code for
// both platforms.
struct LayerBlock;

// What the platform's file derives LayerBlock from: the form, and the clock the platform's
// compositor reads submit times from, named for the bodies that file gives.
template <class BlockForm, class Clock>
struct PlatformLayerBlockOf : BlockForm {
    using Form = BlockForm;
    using TimeSource = Clock;
};

// The size of the platform's block: what a block this process makes holds, and what a block the
// compositor names must hold at least.
size_t layerBlockSize();
// The eye record of one eye (0 left, 1 right) in one buffer (0 or 1).
CompositorLayerEyeRecord& layerEyeRecord(LayerBlock& block, int eye, int buffer);
// The resolution the compositor wrote before it answered the registration; not checked here.
int32_t layerBlockWidth(const LayerBlock& block);
int32_t layerBlockHeight(const LayerBlock& block);

// The clock the platform's compositor reads submit times and the frame rate from: the system
// clock on Linux, the monotonic clock on macOS. now() is the platform's.
struct SubmitClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SubmitClock>;
    static time_point now() noexcept;
};

// The longest this process waits for a block's lock. The other holder is normally the
// compositor flipping one byte; a holder that stays longer is stuck or gone, and waiting on
// would stall the application's frame (or, for the heartbeat, the whole client).
constexpr std::chrono::milliseconds kLayerBlockLockBound{250};

// The lock was not taken within the bound. Callers treat it as any lock failure of the block
// (it is the lock exception of the interprocess mutex).
class LayerBlockLockError : public boost::interprocess::lock_exception {
public:
    explicit LayerBlockLockError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// This process's own account of one block's lock, kept beside the block's mapping and never in
// the shared bytes: how many of this process's threads hold the lock, and whether a
// reconnection left the freeing of the lock to them. A take's compare-and-swap and its count, a
// release and its count, and the reconnection's look at the count are each one step under the
// account's gate (a spin on a word of this process, held for a few instructions or one wake-up),
// so the reconnection never finds the lock held by this process but not yet counted, nor counted
// but already given back. Reached only through LayerBlockLock and the reconnection's
// forceReleaseLayerBlockLock; not copyable or movable, since held locks point at it.
class LayerBlockHolders {
public:
    LayerBlockHolders() = default;
    LayerBlockHolders(const LayerBlockHolders&) = delete;
    LayerBlockHolders& operator=(const LayerBlockHolders&) = delete;

    // One attempt at the lock: tryTake() is the compare-and-swap on the lock's word, counted
    // when it succeeds.
    template <class TryTake>
    bool attempt(TryTake&& tryTake) noexcept
    {
        Gate gate(*this);
        if (!tryTake())
            return false;
        ++held_;
        return true;
    }

    // Gives back one hold: release() as a holder gives the lock back, or, for the last hold
    // after a reconnection left the lock to this process, free() as the reconnection frees it.
    template <class Release, class Free>
    void giveBack(Release&& release, Free&& free) noexcept
    {
        Gate gate(*this);
        --held_;
        if (freeWhenLetGo_ && held_ <= 0) {
            freeWhenLetGo_ = false;
            free();
        } else {
            release();
        }
    }

    // The reconnection's part: free() at once when no thread of this process holds the lock;
    // otherwise the lock is marked, and its last holder's release frees it.
    template <class Free>
    void freeUnlessHeld(Free&& free) noexcept
    {
        Gate gate(*this);
        if (held_ > 0)
            freeWhenLetGo_ = true;
        else
            free();
    }

private:
    class Gate {
    public:
        explicit Gate(LayerBlockHolders& holders) : holders_(holders)
        {
            if (holders_.gate_.exchange(true, std::memory_order_acquire))
                holders_.waitForGate();
        }
        ~Gate() { holders_.gate_.store(false, std::memory_order_release); }
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

    private:
        LayerBlockHolders& holders_;
    };

    // The contended gate: yields until it is free and then takes it. Never inlined.
    void waitForGate() noexcept;

    std::atomic<bool> gate_{false};
    int held_ = 0;               // under the gate
    bool freeWhenLetGo_ = false; // under the gate
};

// Makes the lock of a block this process created a normal process-shared mutex, so that the
// compositor can take it with pthread_mutex_lock from its process. Call once, on the
// zero-filled block, before its name is sent anywhere. Throws "Layer block mutex: " + the
// system error.
void initLayerBlockLock(CompositorLayerSharedMem& block);
// A zero-filled spin word is a free lock already: nothing to do.
inline void initLayerBlockLock(CompositorLayerSharedMemMacOS&) {}
void initLayerBlockLock(LayerBlock& block);

// Frees the block's lock whoever holds it, and wakes every waiter: a lock left taken by a
// compositor that went away is free afterwards. The connection calls it when the compositor
// has gone, under the layer table's lock, and a lock the connection left to its holder is freed
// so when the holder lets go. Never throws.
void forceReleaseLayerBlockLock(CompositorLayerSharedMem& block) noexcept;
void forceReleaseLayerBlockLock(CompositorLayerSharedMemMacOS& block) noexcept;
void forceReleaseLayerBlockLock(LayerBlock& block) noexcept;
// The same, unless a thread of this process holds the lock as counted in `holders` (the mirror's
// lock, a publication's flip): that lock is not this process's to take away from itself, and
// the compositor that answers next must not share the block with it. It is marked instead, and
// freed in the same way when its holder lets it go.
void forceReleaseLayerBlockLock(CompositorLayerSharedMem& block, LayerBlockHolders& holders) noexcept;
void forceReleaseLayerBlockLock(CompositorLayerSharedMemMacOS& block, LayerBlockHolders& holders) noexcept;
void forceReleaseLayerBlockLock(LayerBlock& block, LayerBlockHolders& holders) noexcept;

// The buffer index as the other process may be changing it; 0 or 1 only when that process
// keeps to the format, so readers still check it.
uint8_t loadBufferIndex(const CompositorLayerSharedMem& block);
uint8_t loadBufferIndex(const CompositorLayerSharedMemMacOS& block);
uint8_t loadBufferIndex(const LayerBlock& block);

// A held lock of one layer block; besides the connection's forced release, the only way this
// process releases a block lock, so that it never releases one it does not hold (that would
// let this process and the compositor into the block together). Taking it waits at most
// kLayerBlockLockBound and throws LayerBlockLockError when that runs out; a lock word with a
// value outside the protocol counts as held. A holder that died leaves the lock taken until
// the connection frees it. Movable, not copyable; release on the thread that took it. The
// block, and the account of its holders when one is given, must outlive the lock.
template <class Block>
class LayerBlockLock {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit LayerBlockLock(Block& block);
    // Counted in this process's account of the block's lock, so that a reconnection leaves the
    // lock held; the wait ends at `end` instead of kLayerBlockLockBound after the call (a lock
    // that is free is still taken after `end`). Given a closing mark (the client's), the wait
    // also gives up, throwing LayerBlockLockError, once the mark is set: a client being
    // destroyed begins no new wait on its compositor and ends the ones under way.
    LayerBlockLock(Block& block, LayerBlockHolders& holders, const std::atomic<bool>* closing = nullptr);
    LayerBlockLock(Block& block, LayerBlockHolders& holders, Deadline end, const std::atomic<bool>* closing = nullptr);
    ~LayerBlockLock() { release(); }
    LayerBlockLock(LayerBlockLock&& other) noexcept : block_(other.block_), holders_(other.holders_)
    {
        other.block_ = nullptr;
    }
    LayerBlockLock& operator=(LayerBlockLock&& other) noexcept
    {
        if (this != &other) {
            release();
            block_ = other.block_;
            holders_ = other.holders_;
            other.block_ = nullptr;
        }
        return *this;
    }
    LayerBlockLock(const LayerBlockLock&) = delete;
    LayerBlockLock& operator=(const LayerBlockLock&) = delete;

    bool held() const { return block_ != nullptr; }
    // Gives the lock back early; nothing once released or moved from. Never throws.
    void release() noexcept;
    // Sets the buffer index to the other buffer: (NOT old) AND 1. Only while held; a lock that
    // was released or moved from throws "Layer block lock not held".
    void flipBufferIndex();

private:
    Block* block_;
    LayerBlockHolders* holders_ = nullptr;
};

extern template class LayerBlockLock<CompositorLayerSharedMem>;
extern template class LayerBlockLock<CompositorLayerSharedMemMacOS>;
extern template class LayerBlockLock<LayerBlock>;

// Takes the block's lock, flips its buffer index and releases the lock: the publication of a
// frame. Throws LayerBlockLockError when the lock is not taken; the index is then unchanged.
// Defined beside the lock's operations, so that a frame's publication is one call.
void flipLayerBuffer(CompositorLayerSharedMem& block);
void flipLayerBuffer(CompositorLayerSharedMemMacOS& block);
void flipLayerBuffer(LayerBlock& block);
// The publication of one layer of a group: counted in the block's account of holders, and the
// wait for the lock bounded by the group's one deadline and, when given, the client's closing.
void flipLayerBuffer(CompositorLayerSharedMem& block, LayerBlockHolders& holders,
                     std::chrono::steady_clock::time_point end, const std::atomic<bool>* closing = nullptr);
void flipLayerBuffer(CompositorLayerSharedMemMacOS& block, LayerBlockHolders& holders,
                     std::chrono::steady_clock::time_point end, const std::atomic<bool>* closing = nullptr);
void flipLayerBuffer(LayerBlock& block, LayerBlockHolders& holders, std::chrono::steady_clock::time_point end,
                     const std::atomic<bool>* closing = nullptr);

} // namespace Veyr
