// The simulated compositor's life: start and stop, the thread accepting connections, and the
// interface the tests and veyr-sim-compositor drive it through. Requests are answered in
// SimCompositorRequests.cpp and SimRegistrations.cpp, frame sync posted in SimFrameSync.cpp.
#include "SimCompositorImpl.h"

#include "common/Config.h"
#include "common/Paths.h"
#include "common/RetryOnEintr.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace VeyrSim::Compositor {

namespace {

std::atomic<unsigned> instanceCounter{0};

} // namespace

void writeLine(const std::string& line)
{
    std::string text = "veyr-sim-compositor: " + line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::string clientSocketPath()
{
    static const std::string variable = "$VEYR$";
    std::string path = Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::value();
    const auto at = path.find(variable);
    if (at != std::string::npos)
        path.replace(at, variable.size(), Veyr::CommonAppDataPath(true));
    return path;
}

SimCompositor::Impl::Impl(Options o) : options(std::move(o)), width(options.width), height(options.height)
{
    if (options.socketPath.empty())
        options.socketPath = clientSocketPath();
}

bool SimCompositor::Impl::waitForStop(int ms) const
{
    pollfd p{wakeRead.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            // Rounded up: a delay is never cut short by the part of a millisecond already gone.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(&p, 1, timeout);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

void SimCompositor::Impl::reapFinished()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
            it->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void SimCompositor::Impl::acceptLoop()
{
    pollfd p[2] = {{listening.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    for (;;) {
        int n = Veyr::retryOnEintr([&] { return ::poll(p, 2, -1); });
        if (n < 0 || (p[1].revents != 0))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        Veyr::FileDescriptor accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        reapFinished();
        std::lock_guard<std::mutex> lock(connectionsMutex);
        Connection& c = connections.emplace_back();
        c.socket = std::move(accepted);
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void SimCompositor::Impl::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (running)
        return;
    auto [wakeReadEnd, wakeWriteEnd] = Veyr::pipe();
    listening = listenReplacingStale(options.socketPath);
    wakeRead = std::move(wakeReadEnd);
    wakeWrite = std::move(wakeWriteEnd);
    instance = instanceCounter++;
    blocksMade = 0;
    {
        std::lock_guard<std::mutex> holding(holdersMutex);
        holdersOpen = true;
    }
    running = true;
    frameThread = std::thread([this] { frameLoop(); });
    acceptThread = std::thread([this] { acceptLoop(); });
    if (options.logRequests) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", options.frameRate);
        writeLine("listening at " + options.socketPath + ", " + std::to_string(width) + "x" + std::to_string(height)
                  + " per eye, " + rate + " frames per second");
    }
}

void SimCompositor::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running)
            return;
        running = false;
    }
    char byte = 1;
    ssize_t ignored = ::write(wakeWrite.get(), &byte, 1);
    (void)ignored;
    acceptThread.join();
    frameThread.join();
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (Connection& c : connections)
            ::shutdown(c.socket.get(), SHUT_RDWR);
        for (Connection& c : connections)
            c.thread.join();
        connections.clear();
    }
    // After the connections: a reply being made may still start a holder.
    joinHolders();
    listening.reset();
    ::unlink(options.socketPath.c_str());
    wakeRead.reset();
    wakeWrite.reset();
    std::map<std::string, Layer> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex);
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
    impl_->width = width;
    impl_->height = height;
}

void SimCompositor::setFrameSyncPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->frameSyncPaused = paused;
}

bool SimCompositor::holdBlockLock(const std::string& guid, std::chrono::milliseconds duration)
{
    std::shared_ptr<LayerBlock> block;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->layers.find(guid);
        if (it == impl_->layers.end())
            return false;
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
        v.blockName = layer.block->name();
        v.blockOwnedByCompositor = layer.block->ownedByCompositor();
        v.frameSyncName = layer.frameSync->name();
        views.push_back(std::move(v));
    }
    return views;
}

uint64_t SimCompositor::framesPosted() const
{
    return impl_->framesPosted;
}

} // namespace VeyrSim::Compositor
