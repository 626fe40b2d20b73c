// ctest-labels: unit
// Submission against a compositor that misuses a layer block's lock, played by a process of
// this test: one that scribbles over the lock's bytes while the application submits, and one
// that dies holding the lock before a new compositor takes the registration again.
#include "LateKeepAlive.h"
#include "SubmissionFixture.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <sys/mman.h>

using namespace VeyrTest;
using namespace std::chrono_literals;

namespace {

// What a scribbling compositor writes over bytes 1000-1047, again and again.
enum class Scribble {
    RobustKindWithWildLinks, // the lock word left alone, a robust kind and list links into nowhere
    RandomBytes,             // every byte random
    WordOutsideProtocol,     // the lock word cycling through 0, 1, 2 and values no mutex has
};

void writeScribble(uint8_t* lock, Scribble kind, uint64_t& random, uint32_t round)
{
    switch (kind) {
    case Scribble::RobustKindWithWildLinks: {
        const uint32_t robustSharedKind = 0x90;
        std::memcpy(lock + 16, &robustSharedKind, 4);
        std::memset(lock + 20, 0x41, Layout::lockSize - 20);
        break;
    }
    case Scribble::RandomBytes:
        for (size_t i = 0; i < Layout::lockSize; i += 8) {
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            std::memcpy(lock + i, &random, 8);
        }
        break;
    case Scribble::WordOutsideProtocol: {
        const uint32_t words[] = {0, 1, 2, 3, 0x80000000u | 4242u, 0xffffffffu, 0};
        __atomic_store_n(reinterpret_cast<uint32_t*>(lock), words[round % 7], __ATOMIC_RELAXED);
        break;
    }
    }
}

// Commands, one a line, each answered with one line:
//   scribble <block> <kind> <ms>  writes over the block's lock bytes for ms, then zeroes them
//                                 and answers "done"
//   die-holding <block>           takes the block's lock with pthread_mutex_lock, answers
//                                 "locked" and ends at once, holding it
VEYR_CHILD_MAIN(HostileLockHolder)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, name;
        words >> command >> name;
        // Never unmapped: a child that dies holding the lock keeps it taken only while the
        // memory it locked stays mapped.
        uint8_t* block = mapBlock(name);
        if (!block) {
            answerParent("no block " + name);
            continue;
        }
        uint8_t* lock = block + Layout::lock;
        if (command == "scribble") {
            int kind = 0;
            int ms = 0;
            words >> kind >> ms;
            uint64_t random = 0x9e3779b97f4a7c15ull;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            for (uint32_t round = 0; std::chrono::steady_clock::now() < end; ++round)
                writeScribble(lock, static_cast<Scribble>(kind), random, round);
            std::memset(lock, 0, Layout::lockSize);
            answerParent("done");
        } else if (command == "die-holding") {
            const int rc = ::pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(lock));
            answerParent(rc == 0 ? "locked" : "not locked: " + std::to_string(rc));
            ::_exit(0);
        }
    }
}

class HostileLockTest : public SubmissionFixture {
protected:
    // Only the hostile process touches the block's lock besides the client.
    HostileLockTest() { useCompositorReadingNoFrames(); }

    std::string blockName() const
    {
        const auto layers = compositor_->layers();
        return layers.empty() ? std::string() : layers[0].blockName;
    }

    // The buffer index as the client's own mapping holds it (the compositor's name of the
    // block may be gone after a restart).
    uint8_t clientIndex(int32_t id) const
    {
        const auto layer = client_->data().layers.lock()->layerById(id);
        return __atomic_load_n(&layer->block->bufferIndex, __ATOMIC_ACQUIRE);
    }

    Veyr_ErrorCode submitBoth(int32_t id) { return submit(submitInfo(id, &gl_, &gl_)); }
    // Also past a keep-alive that a loaded machine answered late.
    Veyr_ErrorCode submitBothWhenReady(int32_t id)
    {
        return submitPastLateKeepAlive([&] { return submitBoth(id); }, [&] { return client_->isReady(); });
    }
};

// A compositor that wrote over the lock's bytes while the application submitted used to make
// the application write through pointers it chose (a SEGV in the unlock of the robust mutex).
TEST_F(HostileLockTest, ScribbledLockBytesNeverCrashTheApplication)
{
    const int32_t id = ready(false);
    ChildProcess hostile("HostileLockHolder");
    const struct {
        const char* what;
        Scribble kind;
    } cases[] = {
        {"robust kind with wild list links", Scribble::RobustKindWithWildLinks},
        {"random bytes", Scribble::RandomBytes},
        {"lock word outside the protocol", Scribble::WordOutsideProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr auto scribbling = 600ms;
        hostile.send("scribble " + blockName() + " " + std::to_string(static_cast<int>(c.kind)) + " "
                     + std::to_string(scribbling.count()));
        const auto end = std::chrono::steady_clock::now() + scribbling;
        int submitted = 0;
        while (std::chrono::steady_clock::now() < end) {
            const Veyr_ErrorCode rc = submitBothWhenReady(id);
            // Published, or the lock not taken within its bound: never anything worse.
            EXPECT_TRUE(rc == Veyr_ErrorCode_None || rc == Veyr_ErrorCode_UnknownError) << rc;
            ++submitted;
        }
        ASSERT_EQ(hostile.answer(), "done");
        EXPECT_GT(submitted, 0);
        // The bytes are zero again, a free lock: the next frame is published.
        const uint8_t before = clientIndex(id);
        EXPECT_EQ(submitBothWhenReady(id), Veyr_ErrorCode_None);
        EXPECT_EQ(clientIndex(id), (~before) & 1);
    }
    EXPECT_EQ(hostile.wait(), 0);
}

// A compositor that died holding a layer's block lock used to block that layer for good: every
// later submission waited 250 ms and failed, also after a new compositor took the registration.
TEST_F(HostileLockTest, LockOfDeadCompositorIsFreeAfterReconnection)
{
    for (const bool ownSharedMem : {false, true}) {
        SCOPED_TRACE(ownSharedMem ? "block made by the client" : "block made by the compositor");
        const int32_t id = ready(ownSharedMem);
        ASSERT_EQ(submitBoth(id), Veyr_ErrorCode_None);
        {
            // The compositor's thread that held the lock, gone with it.
            ChildProcess dying("HostileLockHolder");
            dying.send("die-holding " + blockName());
            ASSERT_EQ(dying.answer(), "locked");
            EXPECT_EQ(dying.wait(), 0);
        }
        compositor_->stop();
        ASSERT_TRUE(loggedPrefix(Veyr::LogLevel::Warning, "Disconnected from compositor: "));
        compositor_->start();
        ASSERT_TRUE(eventually([&] { return client_->isReady(); }));

        const uint8_t before = clientIndex(id);
        EXPECT_EQ(submitBoth(id), Veyr_ErrorCode_None);
        EXPECT_EQ(clientIndex(id), (~before) & 1) << "published";
        EXPECT_FALSE(log_->contains(Veyr::LogLevel::Error, "Error submitting: Layer block lock not taken within 250 ms"));

        client_.reset();
        compositor_->stop();
        log_->clear();
    }
}

} // namespace
