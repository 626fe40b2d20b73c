// ctest-labels: unit threads
// A layer block's lock shared with another process (this binary started again, playing the
// compositor's side): a mutex made on either side works from the other, also against glibc's
// own pthread_mutex_lock there, a holder killed with the lock leaves it taken until it is
// released by force, and a live holder past the bound fails the wait without losing its lock.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "ServerClientCommon/SharedMemory.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

CompositorLayerSharedMem& blockOf(const ConstSharedMemory& memory)
{
    return *static_cast<CompositorLayerSharedMem*>(const_cast<void*>(memory.dataPtr()));
}

// Takes turns with the other process: each round takes the lock, counts one frame in the
// block and flips the buffer index. Returns the rounds that failed to get the lock.
int countFrames(CompositorLayerSharedMem& block, int rounds)
{
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        try {
            LayerBlockLock<CompositorLayerSharedMem> lock(block);
            ++block.eyes[0][0].frameNumber;
            lock.flipBufferIndex();
        } catch (const LayerBlockLockError&) {
            ++failures;
        }
    }
    return failures;
}

// The same rounds the way the compositor takes the lock: glibc's pthread_mutex_lock and unlock
// on the block's mutex, from `threads` threads at once.
void countFramesWithGlibc(CompositorLayerSharedMem& block, int rounds, int threads)
{
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(&block.lock);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, share = rounds / threads + (t < rounds % threads ? 1 : 0)] {
            for (int i = 0; i < share; ++i) {
                ::pthread_mutex_lock(mutex);
                ++block.eyes[0][0].frameNumber;
                block.bufferIndex = static_cast<uint8_t>(~block.bufferIndex & 1);
                ::pthread_mutex_unlock(mutex);
            }
        });
    for (auto& thread : running)
        thread.join();
}

// This process's rounds from several threads; the failed rounds of all of them.
int countFramesInThreads(CompositorLayerSharedMem& block, int rounds, int threads)
{
    std::vector<int> failures(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t, share = rounds / threads + (t < rounds % threads ? 1 : 0)] {
            failures[static_cast<size_t>(t)] = countFrames(block, share);
        });
    int failed = 0;
    for (int t = 0; t < threads; ++t) {
        running[static_cast<size_t>(t)].join();
        failed += failures[static_cast<size_t>(t)];
    }
    return failed;
}

// Regions named after a process ("veyr_<pid>_..."), for the check that none outlives a test.
size_t regionsOf(pid_t pid)
{
    const std::string prefix = "veyr_" + std::to_string(pid) + "_";
    size_t count = 0;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (const dirent* entry = ::readdir(dir))
            count += std::string(entry->d_name).rfind(prefix, 0) == 0;
        ::closedir(dir);
    }
    return count;
}

constexpr int kRounds = 100000;

} // namespace

// The other side. Commands, one a line, each answered with one line:
//   create         makes a block with a lock of its own  -> its name
//   create-glibc   the same, the mutex made in place with pthread_mutex_init, as the
//                  compositor makes it                    -> its name
//   open <name>    maps a block made elsewhere           -> "ok"
//   lock / unlock  takes or gives back the block's lock   -> "locked" / "unlocked" or the error
//   glibc-lock     takes it with pthread_mutex_lock       -> "locked"
//   count <n>      n rounds of countFrames                -> the failed rounds
//   glibc-count <n> <threads>  n rounds with pthread_mutex_lock from that many threads -> "0"
VEYR_CHILD_MAIN(LayerBlockPeer)
{
    std::unique_ptr<ConstSharedMemory> memory;
    std::unique_ptr<LayerBlockLock<CompositorLayerSharedMem>> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        try {
            if (command == "create") {
                auto made = std::make_unique<SharedMemory>(sizeof(CompositorLayerSharedMem));
                initLayerBlockLock(blockOf(*made));
                answerParent(made->address());
                memory = std::move(made);
            } else if (command == "create-glibc") {
                auto made = std::make_unique<SharedMemory>(sizeof(CompositorLayerSharedMem));
                pthread_mutexattr_t attributes;
                ::pthread_mutexattr_init(&attributes);
                ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
                ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(&blockOf(*made).lock), &attributes);
                ::pthread_mutexattr_destroy(&attributes);
                answerParent(made->address());
                memory = std::move(made);
            } else if (command == "open") {
                std::string name;
                words >> name;
                memory = std::make_unique<ConstSharedMemory>(name, sizeof(CompositorLayerSharedMem), false);
                answerParent("ok");
            } else if (command == "lock") {
                held = std::make_unique<LayerBlockLock<CompositorLayerSharedMem>>(blockOf(*memory));
                answerParent("locked");
            } else if (command == "unlock") {
                held.reset();
                answerParent("unlocked");
            } else if (command == "glibc-lock") {
                const int rc = ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(&blockOf(*memory).lock));
                answerParent(rc == 0 ? "locked" : "not locked: " + std::to_string(rc));
            } else if (command == "count") {
                int rounds = 0;
                words >> rounds;
                answerParent(std::to_string(countFrames(blockOf(*memory), rounds)));
            } else if (command == "glibc-count") {
                int rounds = 0;
                int threads = 1;
                words >> rounds >> threads;
                countFramesWithGlibc(blockOf(*memory), rounds, threads);
                answerParent("0");
            }
        } catch (const std::exception& e) {
            answerParent(e.what());
        }
    }
}

// Two processes counting frames under the lock lose none, whichever of them made the block
// and its mutex.
TEST(CompositorLayerLockProcessTest, MutexWorksFromEitherProcess)
{
    for (const bool childMakesBlock : {false, true}) {
        SCOPED_TRACE(childMakesBlock ? "made by the other process" : "made here");
        ChildProcess peer("LayerBlockPeer");
        std::unique_ptr<ConstSharedMemory> memory;
        if (childMakesBlock) {
            peer.send("create");
            memory = std::make_unique<ConstSharedMemory>(peer.answer(), sizeof(CompositorLayerSharedMem), false);
        } else {
            auto made = std::make_unique<SharedMemory>(sizeof(CompositorLayerSharedMem));
            initLayerBlockLock(blockOf(*made));
            peer.send("open " + made->address());
            ASSERT_EQ(peer.answer(), "ok");
            memory = std::move(made);
        }
        CompositorLayerSharedMem& block = blockOf(*memory);
        peer.send("count " + std::to_string(kRounds));
        const int failedHere = countFrames(block, kRounds);
        const std::string failedThere = peer.answer();
        EXPECT_EQ(failedHere, 0);
        EXPECT_EQ(failedThere, "0");
        EXPECT_EQ(block.eyes[0][0].frameNumber, 2 * kRounds);
        EXPECT_EQ(loadBufferIndex(block), 0) << "an even number of flips";
        EXPECT_EQ(peer.wait(), 0);
    }
    EXPECT_EQ(regionsOf(::getpid()), 0u);
}

// The compositor side takes the lock with glibc's own pthread_mutex_lock and unlock, from two
// threads, while two threads here take it through the lock word, 100,000 rounds a side: not one
// round is lost or refused, whichever side made the mutex.
TEST(CompositorLayerLockProcessTest, InteroperatesWithGlibcMutexOnTheOtherSide)
{
    for (const bool childMakesBlock : {false, true}) {
        SCOPED_TRACE(childMakesBlock ? "made by the other process with pthread_mutex_init" : "made here");
        ChildProcess peer("LayerBlockPeer");
        std::unique_ptr<ConstSharedMemory> memory;
        if (childMakesBlock) {
            peer.send("create-glibc");
            memory = std::make_unique<ConstSharedMemory>(peer.answer(), sizeof(CompositorLayerSharedMem), false);
        } else {
            auto made = std::make_unique<SharedMemory>(sizeof(CompositorLayerSharedMem));
            initLayerBlockLock(blockOf(*made));
            peer.send("open " + made->address());
            ASSERT_EQ(peer.answer(), "ok");
            memory = std::move(made);
        }
        CompositorLayerSharedMem& block = blockOf(*memory);
        peer.send("glibc-count " + std::to_string(kRounds) + " 2");
        EXPECT_EQ(countFramesInThreads(block, kRounds, 2), 0);
        EXPECT_EQ(peer.answer(60000), "0");
        EXPECT_EQ(block.eyes[0][0].frameNumber, 2 * kRounds);
        EXPECT_EQ(loadBufferIndex(block), 0) << "an even number of flips";
        EXPECT_EQ(block.lock.word, 0u) << "free at the end";
        EXPECT_EQ(peer.wait(), 0);
    }
    EXPECT_EQ(regionsOf(::getpid()), 0u);
}

// A holder killed with the lock (taken through this library or by glibc) leaves it taken: the
// next lock here fails at the bound, as for a live holder. Released by force, as the
// connection does once the compositor went away, it is usable again on both sides, also by
// glibc, which would stop on the dead holder's owner left in the mutex.
TEST(CompositorLayerLockProcessTest, LockOfKilledHolderIsFreeAfterForcedRelease)
{
    for (const char* takeCommand : {"lock", "glibc-lock"}) {
        SCOPED_TRACE(takeCommand);
        SharedMemory memory(sizeof(CompositorLayerSharedMem));
        CompositorLayerSharedMem& block = blockOf(memory);
        initLayerBlockLock(block);
        {
            ChildProcess peer("LayerBlockPeer");
            peer.send("open " + memory.address());
            ASSERT_EQ(peer.answer(), "ok");
            peer.send(takeCommand);
            ASSERT_EQ(peer.answer(), "locked");
            ::kill(peer.pid(), SIGKILL);
            EXPECT_EQ(peer.wait(), 1000 + SIGKILL);
        }
        EXPECT_THROW(flipLayerBuffer(block), LayerBlockLockError);
        EXPECT_EQ(loadBufferIndex(block), 0);
        forceReleaseLayerBlockLock(block);
        flipLayerBuffer(block);
        EXPECT_EQ(loadBufferIndex(block), 1);

        ChildProcess next("LayerBlockPeer");
        next.send("open " + memory.address());
        ASSERT_EQ(next.answer(), "ok");
        next.send("glibc-count 10 1");
        EXPECT_EQ(next.answer(), "0");
        next.send("count 10");
        EXPECT_EQ(next.answer(), "0");
        EXPECT_EQ(countFrames(block, 10), 0);
        EXPECT_EQ(block.eyes[0][0].frameNumber, 30);
        EXPECT_EQ(next.wait(), 0);
    }
}

// A live holder that keeps the lock past the bound fails this side's operation with the lock
// exception, and keeps its lock through that; after it lets go the next lock here works.
TEST(CompositorLayerLockProcessTest, LiveHolderPastBoundFailsTheOperation)
{
    SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockOf(memory);
    initLayerBlockLock(block);
    ChildProcess peer("LayerBlockPeer");
    peer.send("open " + memory.address());
    ASSERT_EQ(peer.answer(), "ok");
    peer.send("lock");
    ASSERT_EQ(peer.answer(), "locked");

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            flipLayerBuffer(block);
            ADD_FAILURE() << "flipped while the other process held the lock";
        } catch (const boost::interprocess::lock_exception& e) {
            EXPECT_STREQ(e.what(), "Layer block lock not taken within 250 ms");
        }
    }
    EXPECT_EQ(loadBufferIndex(block), 0);

    peer.send("unlock");
    ASSERT_EQ(peer.answer(), "unlocked");
    flipLayerBuffer(block);
    EXPECT_EQ(loadBufferIndex(block), 1);
    EXPECT_EQ(peer.wait(), 0);
}
