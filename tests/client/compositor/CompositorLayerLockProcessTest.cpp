// ctest-labels: unit
// A layer block's lock shared with another process (this binary started again, playing the
// compositor's side): a mutex made on either side works from the other, a holder killed with
// the lock leaves it takeable, and a live holder past the bound fails the wait without
// losing its lock.
#include "client/compositor/CompositorLayerSharedMem.h"

#include "ServerClientCommon/SharedMemory.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <iostream>
#include <memory>
#include <sstream>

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
//   open <name>    maps a block made elsewhere           -> "ok"
//   lock / unlock  takes or gives back the block's lock   -> "locked" / "unlocked" or the error
//   count <n>      n rounds of countFrames                -> the failed rounds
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
            } else if (command == "count") {
                int rounds = 0;
                words >> rounds;
                answerParent(std::to_string(countFrames(blockOf(*memory), rounds)));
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

// A holder killed with the lock: the next lock here is taken at once, and the lock stays
// usable afterwards on both sides instead of turning unrecoverable.
TEST(CompositorLayerLockProcessTest, LockOfKilledHolderIsTaken)
{
    SharedMemory memory(sizeof(CompositorLayerSharedMem));
    CompositorLayerSharedMem& block = blockOf(memory);
    initLayerBlockLock(block);
    {
        ChildProcess peer("LayerBlockPeer");
        peer.send("open " + memory.address());
        ASSERT_EQ(peer.answer(), "ok");
        peer.send("lock");
        ASSERT_EQ(peer.answer(), "locked");
        ::kill(peer.pid(), SIGKILL);
        EXPECT_EQ(peer.wait(), 1000 + SIGKILL);
    }
    flipLayerBuffer(block);
    EXPECT_EQ(loadBufferIndex(block), 1);

    ChildProcess next("LayerBlockPeer");
    next.send("open " + memory.address());
    ASSERT_EQ(next.answer(), "ok");
    next.send("count 10");
    EXPECT_EQ(next.answer(), "0");
    EXPECT_EQ(countFrames(block, 10), 0);
    EXPECT_EQ(block.eyes[0][0].frameNumber, 20);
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
