// ctest-labels: threads
// The frame-sync signal against a hostile compositor, which learns each layer's GUID before it
// answers and so can put anything at the signal's name before the client makes it.
#include "CompositorFixture.h"

#include "support/Thrown.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace VeyrTest;
using namespace std::chrono_literals;
using Veyr::LogLevel;

namespace {

using Clock = std::chrono::steady_clock;

bool writeFile(const std::string& path, const void* bytes, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wx");
    const bool written = f && (size == 0 || std::fwrite(bytes, size, 1, f) == 1);
    return f && std::fclose(f) == 0 && written;
}

// A semaphore as sem_open writes it, counting SEM_VALUE_MAX posts.
bool hugeCountSemaphore(const std::string& path)
{
    sem_t initial;
    if (::sem_init(&initial, 1, SEM_VALUE_MAX) != 0)
        return false;
    const bool written = writeFile(path, &initial, sizeof initial);
    ::sem_destroy(&initial);
    return written;
}

class CompositorFrameSyncTest : public CompositorFixture {
protected:
    // Creates a layer while the compositor holds back its answer, and meanwhile replaces what
    // it made at the frame-sync name by `place(path)`. Returns what createLayer threw.
    std::string createLayerOver(const std::function<bool(const std::string&)>& place)
    {
        // The answer goes once the object is in place, however long a loaded machine takes to
        // put it there: a fixed delay could run out first, and the longer it was, the less of
        // the client's 1000 ms time-out it left the answer.
        compositor_->addFault(Sim::Fault(Sim::Fault::Kind::AwaitRelease, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Layer));
        std::future<std::string> created = std::async(std::launch::async, [&] {
            return thrownText([&] { createLayer(); });
        });
        std::string placed;
        EXPECT_TRUE(eventually([&] {
            const auto layers = compositor_->layers();
            if (layers.empty())
                return false;
            placed = "/dev/shm/sem." + layers.front().frameSyncName;
            return true;
        }));
        EXPECT_EQ(::unlink(placed.c_str()), 0);
        EXPECT_TRUE(place(placed));
        placed_ = placed;
        compositor_->releaseReplies();
        std::string thrown = created.get();
        // The held answer may have kept the heartbeat's keep-alive waiting past its time-out.
        EXPECT_TRUE(eventually([&] { return client_->isReady(); }));
        return thrown;
    }

    ~CompositorFrameSyncTest() override
    {
        ::rmdir(placed_.c_str());
        ::unlink(placed_.c_str());
    }

    std::string placed_;
};

// An empty file at the frame-sync name used to be taken for the semaphore, and the first
// render-pose wait died with SIGBUS. Whatever cannot be a semaphore now fails the layer's
// creation as an unusable signal does; no layer is added and the wait fails without a crash.
TEST_F(CompositorFrameSyncTest, AnObjectThatIsNoSemaphoreAtTheNameFailsTheLayer)
{
    const std::string notASemaphore = "unable to open: not a semaphore";
    const std::string loop = "unable to open: " + std::to_string(ELOOP) + " " + std::strerror(ELOOP);
    struct Case {
        const char* kind;
        std::function<bool(const std::string&)> place;
        std::string error;
    };
    const std::string filler(sizeof(sem_t) - 1, 'x');
    const Case cases[] = {
        {"empty file", [](const std::string& p) { return writeFile(p, "", 0); }, notASemaphore},
        {"file smaller than a semaphore",
         [&](const std::string& p) { return writeFile(p, filler.data(), filler.size()); }, notASemaphore},
        {"link to a file of semaphore size",
         [&](const std::string& p) {
             const std::string target = home_.path() + "/target";
             const std::string bytes(sizeof(sem_t), '\0');
             return writeFile(target, bytes.data(), bytes.size()) && ::symlink(target.c_str(), p.c_str()) == 0;
         },
         loop},
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, notASemaphore},
        {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, notASemaphore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        makeClient();
        connect();
        const std::string thrown = createLayerOver(c.place);
        const std::vector<std::string> guids = layerGuids();
        ASSERT_FALSE(guids.empty());
        EXPECT_EQ(thrown, "Error creating sync signal " + guids.back() + "_frameSync: " + c.error);
        EXPECT_TRUE(client_->data().layers.lock()->layers.empty());
        EXPECT_FALSE(client_->data().frameSync.isValid());
        EXPECT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_UnknownError);
        client_.reset();
        compositor_->stop();
        ::rmdir(placed_.c_str());
        ::unlink(placed_.c_str());
        ::unlink((home_.path() + "/target").c_str());
    }
}

// A semaphore the compositor made with a count of 2^31 - 1 used to hold every render-pose
// wait for about 20 s while it took the posts one by one; the wait keeps its 200 ms bound.
TEST_F(CompositorFrameSyncTest, AHugeCountAtTheNameKeepsTheWaitBounded)
{
    makeClient();
    connect();
    ASSERT_EQ(createLayerOver(hugeCountSemaphore), "<no exception>");
    ASSERT_TRUE(client_->data().frameSync.isValid());
    compositor_->setFrameSyncPaused(true);
    for (int round = 0; round < 2; ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
        const auto elapsed = Clock::now() - start;
        EXPECT_LT(elapsed, 2s) << "round " << round << " took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    }
    EXPECT_TRUE(loggedPrefix(LogLevel::Warning, "Sync signal " + frameSyncName() + " missed "));
}

} // namespace
