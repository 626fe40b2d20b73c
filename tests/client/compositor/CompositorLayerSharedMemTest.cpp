// ctest-labels: unit threads
// The layer block as bytes, and its lock in both forms: flips, the held-lock guard, the bound on
// a wait, exclusion between threads, the forced release, and lock bytes a compositor broke.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "ServerClientCommon/SharedMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Veyr;

namespace {

template <class T>
T readAt(const void* base, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

// A zero-filled block in a real region, its lock set up as this process sets up the blocks it
// creates; the macOS form needs nothing, a zero word being a free lock.
struct LinuxBlock {
    using Block = CompositorLayerSharedMem;
    LinuxBlock() { initLayerBlockLock(block()); }
    Block& block() { return *static_cast<Block*>(memory.dataPtr()); }
    SharedMemory memory{sizeof(Block)};
};

struct MacOSBlock {
    using Block = CompositorLayerSharedMemMacOS;
    Block& block() { return *static_cast<Block*>(memory.dataPtr()); }
    SharedMemory memory{sizeof(Block)};
};

template <class Fixture>
class LayerBlockLockTest : public ::testing::Test {
protected:
    using Block = typename Fixture::Block;
    using Lock = LayerBlockLock<Block>;
    Block& block() { return fixture_.block(); }

    // Whether another thread can take the lock right now (within the bound).
    bool takenElsewhere()
    {
        bool taken = false;
        std::thread([&] {
            try {
                Lock lock(block());
                taken = true;
            } catch (const LayerBlockLockError&) {
            }
        }).join();
        return taken;
    }

private:
    Fixture fixture_;
};

using BlockForms = ::testing::Types<LinuxBlock, MacOSBlock>;
TYPED_TEST_SUITE(LayerBlockLockTest, BlockForms);

} // namespace

// The fields land on the bytes the compositor reads, in both forms; with buffer index 1 the
// left and right records of the current buffer are those at 248 and 744.
TEST(CompositorLayerSharedMemTest, FieldsSitAtTheirBytes)
{
    LinuxBlock linuxBlock;
    CompositorLayerSharedMem& block = linuxBlock.block();
    const void* bytes = &block;
    block.bufferIndex = 1;
    block.width = 1440;
    block.height = -2;
    const uint8_t index = loadBufferIndex(block);
    block.eyes[0][index].frameNumber = 11;
    block.eyes[1][index].frameNumber = 12;
    block.eyes[1][index].acceleration[2] = 2.5f;
    EXPECT_EQ(readAt<uint8_t>(bytes, 992), 1);
    EXPECT_EQ(readAt<int32_t>(bytes, 1048), 1440);
    EXPECT_EQ(readAt<int32_t>(bytes, 1052), -2);
    EXPECT_EQ(readAt<int64_t>(bytes, 248 + 128), 11);
    EXPECT_EQ(readAt<int64_t>(bytes, 744 + 128), 12);
    EXPECT_EQ(readAt<float>(bytes, 744 + 240), 2.5f);
    EXPECT_EQ(linuxBlock.memory.byteSize(), 1056u);

    MacOSBlock mac;
    CompositorLayerSharedMemMacOS& macBlock = mac.block();
    {
        LayerBlockLock<CompositorLayerSharedMemMacOS> lock(macBlock);
        EXPECT_EQ(readAt<uint32_t>(&macBlock, 996), 1u);
    }
    EXPECT_EQ(readAt<uint32_t>(&macBlock, 996), 0u);
    macBlock.width = 7;
    macBlock.height = 9;
    EXPECT_EQ(readAt<int32_t>(&macBlock, 1000), 7);
    EXPECT_EQ(readAt<int32_t>(&macBlock, 1004), 9);
}

// A flip goes to the other buffer, also from values only a faulty compositor writes.
TYPED_TEST(LayerBlockLockTest, FlipGoesToTheOtherBuffer)
{
    const struct {
        uint8_t before;
        uint8_t after;
    } cases[] = {{0, 1}, {1, 0}, {2, 1}, {7, 0}, {255, 0}};
    for (const auto& c : cases) {
        this->block().bufferIndex = c.before;
        flipLayerBuffer(this->block());
        EXPECT_EQ(loadBufferIndex(this->block()), c.after) << "from " << int(c.before);
        EXPECT_TRUE(this->takenElsewhere()) << "the flip gave the lock back";
    }
}

// The guard releases once: released early, moved from or destroyed, it never releases again,
// and a released guard no longer flips.
TYPED_TEST(LayerBlockLockTest, GuardReleasesOnlyWhatItHolds)
{
    using Lock = typename TestFixture::Lock;
    Lock first(this->block());
    EXPECT_FALSE(this->takenElsewhere());
    Lock moved(std::move(first));
    EXPECT_FALSE(first.held());
    first.release();
    EXPECT_FALSE(this->takenElsewhere()) << "a moved-from guard released the lock";
    moved.release();
    moved.release();
    EXPECT_FALSE(moved.held());
    try {
        moved.flipBufferIndex();
        ADD_FAILURE() << "flipped without the lock";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Layer block lock not held");
    }
    EXPECT_EQ(loadBufferIndex(this->block()), 0);

    Lock again(this->block());
    moved = std::move(again);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(this->takenElsewhere());
}

// A wait for a held lock ends at the bound with the lock exception, and the failed attempt
// leaves the holder's lock alone; once the holder lets go the next taker gets it.
TYPED_TEST(LayerBlockLockTest, WaitForHeldLockIsBounded)
{
    using Lock = typename TestFixture::Lock;
    auto holder = std::make_unique<Lock>(this->block());
    std::string message;
    std::thread([&] {
        try {
            Lock lock(this->block());
        } catch (const boost::interprocess::lock_exception& e) {
            message = e.what();
        }
    }).join();
    EXPECT_EQ(message, "Layer block lock not taken within 250 ms");
    EXPECT_FALSE(this->takenElsewhere()) << "the failed attempt released the holder's lock";
    holder.reset();
    EXPECT_TRUE(this->takenElsewhere());
}

// Threads that take turns under the lock never lose an update to the counter it guards, and no
// take waits out its bound while the holders let go at once. A holder writes back what it read a
// yield earlier, so that a second holder would lose an update. Having let go, a thread waits for
// another thread's turn before its next take, so that a thread a loaded core keeps running
// cannot take the lock again and again until a waiter's bound runs out.
TYPED_TEST(LayerBlockLockTest, ExcludesOtherThreads)
{
    using Lock = typename TestFixture::Lock;
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    std::atomic<int> timedOut{0};
    std::atomic<int> turns{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int turn = 0;
                try {
                    Lock lock(this->block());
                    turn = ++turns;
                    int64_t& counter = this->block().eyes[0][0].frameNumber;
                    const int64_t read = counter;
                    std::this_thread::yield();
                    counter = read + 1;
                    lock.flipBufferIndex();
                } catch (const LayerBlockLockError&) {
                    ++timedOut;
                    continue;
                }
                // The others are all done, or one of them is waiting for the lock and takes it.
                while (turns == turn && running > 1)
                    std::this_thread::yield();
            }
            --running;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(timedOut.load(), 0) << "takes that waited out the bound";
    EXPECT_EQ(this->block().eyes[0][0].frameNumber + timedOut.load(), kThreads * kRounds) << "updates lost";
    EXPECT_EQ(loadBufferIndex(this->block()), 0) << "an even number of flips";
}

// A freed lock lets the next taker in at once, whoever held it, and wakes a waiter right away
// instead of at the end of its bound.
TYPED_TEST(LayerBlockLockTest, ForcedReleaseFreesAnyHolder)
{
    using Lock = typename TestFixture::Lock;
    Lock held(this->block());
    EXPECT_FALSE(this->takenElsewhere());
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::duration waited{};
    bool taken = false;
    // The waiter's deadline lies far beyond any wake-up a loaded machine delays, so that only the
    // release can end its wait early; with the usual bound, a release the scheduler put off
    // would come too close to the bound to tell the two apart.
    constexpr auto deadline = std::chrono::seconds(60);
    LayerBlockHolders holders;
    std::thread waiter([&] {
        waiting = true;
        const auto start = std::chrono::steady_clock::now();
        try {
            Lock lock(this->block(), holders, start + deadline);
            taken = true;
        } catch (const LayerBlockLockError&) {
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    forceReleaseLayerBlockLock(this->block());
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_LT(waited, deadline / 2) << "woken by the release, not by its deadline";
    EXPECT_TRUE(this->takenElsewhere());
    // The guard's own release later finds the word free and leaves it so.
    held.release();
    EXPECT_TRUE(this->takenElsewhere());
}

// The reconnection's release leaves a lock this process holds, as counted in its holders (the
// mirror's lock kept across calls, a group's flip): no other taker gets in until the holder lets
// go, and then the lock is free. A lock held by another party is freed as before.
TYPED_TEST(LayerBlockLockTest, ReconnectionLeavesALockWeHoldToUs)
{
    using Lock = typename TestFixture::Lock;
    LayerBlockHolders holders;
    const struct {
        const char* what;
        bool groupDeadline;
    } cases[] = {{"a lock kept across calls", false}, {"a group's flip", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Lock held = c.groupDeadline ? Lock(this->block(), holders, std::chrono::steady_clock::now() + kLayerBlockLockBound)
                                        : Lock(this->block(), holders);
            forceReleaseLayerBlockLock(this->block(), holders);
            EXPECT_FALSE(this->takenElsewhere()) << "freed under its holder";
            forceReleaseLayerBlockLock(this->block(), holders);
            EXPECT_FALSE(this->takenElsewhere()) << "freed under its holder by a second reconnection";
        }
        EXPECT_TRUE(this->takenElsewhere()) << "freed when let go";
        // Marked no longer: the next hold is given back as any other.
        {
            Lock again(this->block(), holders);
            EXPECT_FALSE(this->takenElsewhere());
        }
        EXPECT_TRUE(this->takenElsewhere());
    }

    Lock elsewhere(this->block()); // not counted: another party's hold
    forceReleaseLayerBlockLock(this->block(), holders);
    EXPECT_TRUE(this->takenElsewhere()) << "another party's lock is freed";
}

// Takes that share one deadline wait for it once: after a lock not taken by then, the next held
// lock fails at once, and a free one is still taken.
TYPED_TEST(LayerBlockLockTest, TakesShareOneDeadline)
{
    using Lock = typename TestFixture::Lock;
    TypeParam second;
    TypeParam third;
    LayerBlockHolders holders[3];
    Lock heldFirst(this->block());
    Lock heldSecond(second.block());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_THROW(flipLayerBuffer(this->block(), holders[0], end), LayerBlockLockError);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(flipLayerBuffer(second.block(), holders[1], end), LayerBlockLockError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "waited past the deadline";
    const uint8_t before = loadBufferIndex(third.block());
    flipLayerBuffer(third.block(), holders[2], end);
    EXPECT_EQ(loadBufferIndex(third.block()), (~before) & 1);
}

namespace {

uint32_t lockWord(const CompositorLayerSharedMem& block)
{
    return __atomic_load_n(&block.lock.word, __ATOMIC_ACQUIRE);
}

void setLockWord(CompositorLayerSharedMem& block, uint32_t value)
{
    __atomic_store_n(&block.lock.word, value, __ATOMIC_RELEASE);
}

} // namespace

// Lock bytes a compositor broke never crash this process: a word outside the protocol counts
// as held (a bounded wait, the word left as it was), and a forced release frees it and clears
// the owner glibc would trip on.
TEST(CompositorLayerSharedMemTest, WordOutsideTheProtocolCountsAsHeld)
{
    const struct {
        const char* what;
        uint32_t word;
        uint32_t after; // the word after a failed take
    } cases[] = {
        {"held", 1, 2}, // marked as having a waiter, as glibc does
        {"held with waiters", 2, 2},
        {"three", 3, 3},
        {"a robust holder's thread id", 4242, 4242},
        {"a robust holder's id with its waiters bit", 0x80000000u | 4242u, 0x80000000u | 4242u},
        {"all ones", 0xffffffffu, 0xffffffffu},
    };
    LinuxBlock fixture;
    CompositorLayerSharedMem& block = fixture.block();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setLockWord(block, c.word);
        block.lock.owner = 4242;
        const auto start = std::chrono::steady_clock::now();
        try {
            flipLayerBuffer(block);
            ADD_FAILURE() << "taken";
        } catch (const LayerBlockLockError& e) {
            EXPECT_STREQ(e.what(), "Layer block lock not taken within 250 ms");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLayerBlockLockBound);
        EXPECT_EQ(lockWord(block), c.after);
        EXPECT_EQ(loadBufferIndex(block), 0);

        forceReleaseLayerBlockLock(block);
        EXPECT_EQ(lockWord(block), 0u);
        EXPECT_EQ(block.lock.owner, 0);
        flipLayerBuffer(block);
        flipLayerBuffer(block);
        EXPECT_EQ(lockWord(block), 0u);
    }
}

// Only the word is read: a free word with a robust or unknown kind and list links into nowhere
// (what glibc would have written through) is taken and given back, and the other bytes are
// left exactly as they were. A guard whose word was changed under it releases without harm.
TEST(CompositorLayerSharedMemTest, OnlyTheLockWordIsUsed)
{
    LinuxBlock fixture;
    CompositorLayerSharedMem& block = fixture.block();
    for (const int32_t kind : {0x90, -1, 0x7fffffff}) {
        SCOPED_TRACE(kind);
        block.lock.kind = kind;
        block.lock.count = 0xdeadbeef;
        block.lock.users = 7;
        std::memset(block.lock.rest, 0x41, sizeof block.lock.rest);
        unsigned char before[sizeof block.lock];
        std::memcpy(before, &block.lock, sizeof before);
        flipLayerBuffer(block);
        EXPECT_EQ(std::memcmp(before, &block.lock, sizeof before), 0);
    }
    EXPECT_EQ(loadBufferIndex(block), 1);

    for (const uint32_t under : {0u, 2u, 7u, 0xffffffffu}) {
        SCOPED_TRACE(under);
        LayerBlockLock<CompositorLayerSharedMem> lock(block);
        setLockWord(block, under);
        lock.release();
        EXPECT_EQ(lockWord(block), 0u);
    }
}
