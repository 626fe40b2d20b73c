// The simulated compositor's life: start and stop, the thread accepting connections, and the
// interface the tests and veyr-sim-compositor drive it through. Requests are answered in
// SimCompositorRequests.cpp and SimRegistrations.cpp, frame sync posted in SimFrameSync.cpp.
#include "SimCompositorImpl.h"
#include "SimVulkan.h"

#include "common/Config.h"
#include "common/Paths.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace VeyrSim::Compositor {

namespace {

// Counts starts across the whole process rather than per compositor, so two compositors side by
// side, or two runs of one, number their blocks under different instances.
std::atomic<unsigned> instanceCounter{0};

} // namespace

void writeLine(const std::string& line)
{
    // The line is put together first and handed over in one unbuffered write, so that threads
    // logging at once do not mix pieces of their lines. A failed write is ignored, as losing a log
    // line must not stop the compositor.
    std::string text = "veyr-sim-compositor: " + line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::string clientSocketPath()
{
    static const std::string variable = "$VEYR$";
    std::string path = Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::value();
    const auto at = path.find(variable);
    // Only the first "$VEYR$" is replaced, and a path without one is returned as configured. With
    // /tmp/v as the data folder, "$VEYR$/s" becomes "/tmp/v/s".
    if (at != std::string::npos)
        path.replace(at, variable.size(), Veyr::CommonAppDataPath(true));
    return path;
}

// Members are initialised in the order Impl declares them, so options is filled before width and
// height read it. Moving options below them in the struct would break this.
SimCompositor::Impl::Impl(Options o) : options(std::move(o)), width(options.width), height(options.height)
{
    // Settled once here, so socketPath() gives the real path even before the first start, and
    // every restart listens on the same one.
    if (options.socketPath.empty())
        options.socketPath = clientSocketPath();
}

// Holds the mutex to the end, so a thread started here that needs the shared state waits until the
// start is complete. Starting a running compositor does nothing.
void SimCompositor::Impl::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (running)
        return;
    // Opened before any state changes: if it throws, running is still false and there is no thread
    // to join.
    listener.open(options.socketPath);
    instance = instanceCounter++;
    blocksMade = 0;
    {
        std::lock_guard<std::mutex> holding(holdersMutex);
        // Reopened before connections are accepted, since the first request may already ask for a
        // lock holder.
        holdersOpen = true;
    }
    running = true;
    frameThread = std::thread([this] { frameLoop(); });
    readerThread = std::thread([this] { readerLoop(); });
    listener.startAccepting([this](int fd) { serve(fd); });
    if (options.logRequests) {
        char rate[32];
        // %g prints a rate of 90 as "90", where std::to_string would give "90.000000".
        std::snprintf(rate, sizeof rate, "%g", options.frameRate);
        writeLine("listening at " + options.socketPath + ", " + std::to_string(width) + "x" + std::to_string(height)
                  + " per eye, " + rate + " frames per second");
    }
}

// Undoes start in steps whose order matters. Faults, received requests, the resolution and the
// pause flag are left alone, so they carry over to the next start.
void SimCompositor::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running)
            return;
        // Cleared under the lock, which is then let go before the joins: a thread waiting for the
        // mutex could never finish if stop held it while joining.
        running = false;
    }
    // Comes before the joins so that threads sitting in waitForStop end their wait.
    listener.wake();
    frameThread.join();
    readerThread.join();
    listener.closeConnections();
    // After the connections: a reply being made may still start a holder.
    joinHolders();
    listener.close(options.socketPath);
    std::map<std::string, Layer> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapped out under the lock and destroyed after it, so the mutex is not held while blocks
        // and semaphores are torn down.
        forgotten.swap(layers);
        processes.clear();
    }
    // Removes the compositor's blocks and every frame-sync name.
    forgotten.clear();
    if (options.logRequests)
        writeLine("stopped");
}

SimCompositor::SimCompositor(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimCompositor::~SimCompositor()
{
    // Destroying a std::thread that is still joinable ends the program, so the threads must be
    // joined first. After an explicit stop this does nothing.
    stop();
}

void SimCompositor::start()
{
    impl_->start();
}

void SimCompositor::stop()
{
    impl_->stop();
}

bool SimCompositor::running() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->running;
}

const std::string& SimCompositor::socketPath() const
{
    return impl_->options.socketPath;
}

// Checks come before the list is touched, so a rejected fault leaves it unchanged. Only these two
// kinds have their value checked.
void SimCompositor::addFault(const Fault& fault)
{
    // The reply's enumerations can only carry their own values.
    if (fault.kind == Fault::Kind::Refuse
        && !Veyr::CompositorServiceReply_DetailType_IsValid(static_cast<int>(fault.value)))
        throw std::invalid_argument("not a reply detail: " + std::to_string(fault.value));
    if (fault.kind == Fault::Kind::WrongMessageType && !Veyr::MessageType_IsValid(static_cast<int>(fault.value)))
        throw std::invalid_argument("not a message type: " + std::to_string(fault.value));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

void SimCompositor::clearFaults()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

void SimCompositor::setResolution(int32_t width, int32_t height)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // start does not go back to the resolution in options, so one set here also holds after a
    // restart.
    impl_->width = width;
    impl_->height = height;
}

void SimCompositor::setFrameSyncPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->frameSyncPaused = paused;
}

void SimCompositor::releaseReplies()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A count rather than a flag, so one call frees every reply then held and none taken later. A
    // request taken at count 2 goes out once the count is 3; one taken at 3 waits for 4.
    ++impl_->releases;
}

bool SimCompositor::holdBlockLock(const std::string& guid, std::chrono::milliseconds duration)
{
    std::shared_ptr<LayerBlock> block;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->layers.find(guid);
        if (it == impl_->layers.end())
            return false;
        // The shared pointer keeps the block alive if the layer is removed meanwhile, and lets the
        // mutex go before holdLock, which may wait up to a second.
        block = it->second.block;
    }
    return impl_->holdLock(std::move(block), duration.count());
}

std::vector<Veyr::CompositorClientRequest> SimCompositor::received() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

std::vector<int64_t> SimCompositor::processes() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->processes.begin(), impl_->processes.end()};
}

std::vector<LayerView> SimCompositor::layers() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<LayerView> views;
    for (const auto& [guid, layer] : impl_->layers) {
        LayerView v;
        v.guid = guid;
        v.processId = layer.processId;
        v.clientType = layer.clientType;
        // Neither pointer is tested, so a layer must have both its block and its semaphore by the
        // time it is in the map.
        v.blockName = layer.block->name();
        v.blockOwnedByCompositor = layer.block->ownedByCompositor();
        v.frameSyncName = layer.frameSync->name();
        views.push_back(std::move(v));
    }
    return views;
}

uint64_t SimCompositor::framesPosted() const
{
    // Atomic, so it is read without the mutex.
    return impl_->framesPosted;
}

std::optional<FrameImage> SimCompositor::lastImage(const std::string& guid, int eye) const
{
    return impl_->frameResults.image(guid, eye);
}

std::optional<MirrorWrite> SimCompositor::lastMirrorWrite(const std::string& guid) const
{
    return impl_->frameResults.mirrorWrite(guid);
}

uint64_t SimCompositor::texturesImported() const
{
    return impl_->frameResults.imported;
}

uint64_t SimCompositor::recordsSkipped() const
{
    return impl_->frameResults.skipped;
}

std::vector<std::string> SimCompositor::vulkanErrors() const
{
    return impl_->frameResults.errors();
}

} // namespace VeyrSim::Compositor
