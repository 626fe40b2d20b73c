// ctest-labels: unit
// The compositor client against veyr-sim-compositor run as its own process: the frame-sync
// semaphore posted from the other process, and a compositor killed outright, which the client
// survives and registers with again once a new one runs.
#include "CompositorFixture.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include <csignal>
#include <sys/wait.h>

using namespace VeyrTest;
using Veyr::LogLevel;
using namespace std::chrono_literals;

namespace {

class CompositorProcess {
public:
    explicit CompositorProcess(const std::string& socketPath)
    {
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
        pid_ = spawnProgram({program, "--socket", socketPath, "--fps", "200", "--quiet"});
    }
    ~CompositorProcess() { end(SIGKILL); }
    CompositorProcess(const CompositorProcess&) = delete;
    CompositorProcess& operator=(const CompositorProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status, or -1 for a process that had to be killed after a signal. A killed
    // compositor removes nothing: its blocks go with it here.
    int end(int signal) { return VeyrTest::endProgram(pid_, signal, std::chrono::seconds(5), removeSimLeftovers); }

private:
    pid_t pid_ = -1;
};

// The GUIDs of the layers the client created, from its log.
std::vector<std::string> createdGuids(const LogCapture& log)
{
    std::vector<std::string> guids;
    const std::string marker = " with guid: ";
    for (const auto& line : log.lines())
        if (line.second.rfind("Creating a layer of type: ", 0) == 0)
            guids.push_back(line.second.substr(line.second.find(marker) + marker.size()));
    return guids;
}

} // namespace

TEST_F(CompositorFixture, SeparateCompositorPostsFrameSyncAndMayBeKilled)
{
    auto first = std::make_unique<CompositorProcess>(socketPath_);
    ASSERT_GT(first->pid(), 0);
    makeClient(true);
    ASSERT_TRUE(eventually([&] { return client_->isReady(); }));
    const Veyr_CompositorLayer layer = createLayer();
    ASSERT_EQ(layer.layerId, 1);
    const auto guids = createdGuids(*log_);
    ASSERT_EQ(guids.size(), 1u);

    // Posted by the other process at its frame rate.
    const auto signal = client_->data().frameSync.get();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->waitForSignal(1000ms), Veyr::WaitResult(1));

    first->end(SIGKILL);
    EXPECT_TRUE(loggedPrefix(LogLevel::Warning, "Disconnected from compositor: "));
    EXPECT_FALSE(client_->isReady());
    EXPECT_TRUE(eventually([&] { return log_->count("Unable to connect to compositor: 0") >= 1; }));

    log_->clear();
    CompositorProcess second(socketPath_);
    ASSERT_GT(second.pid(), 0);
    ASSERT_TRUE(eventually([&] { return client_->isReady(); }));
    EXPECT_TRUE(log_->contains(LogLevel::Debug, "Re-adding layer for pid " + std::to_string(pid_) + ": " + guids[0]));
    EXPECT_EQ(signal->waitForSignal(1000ms), Veyr::WaitResult(1));

    EXPECT_EQ(client_->deleteLayer(layer.layerId), Veyr_ErrorCode_None);
    client_.reset();
    EXPECT_EQ(second.end(SIGTERM), 0);
    // The killed compositor could not remove what it made; the one that ended cleanly took
    // the frame-sync semaphore of the same name with it.
    EXPECT_FALSE(semaphoreExists(frameSyncSystemName(guids[0])));
}
