// The simulated service's life: start and stop, the thread accepting connections, and the
// interface the tests and veyr-sim-service drive it through. Requests are answered in
// SimRequests.cpp, the records published in SimPublishing.cpp.
#include "SimServiceImpl.h"


#include <chrono>
#include <stdexcept>
#include <unistd.h>

namespace VeyrSim {

namespace {

// What a keep-alive reply names for the legacy types, which have no region: the client is
// told they are deprecated.
const std::string legacyEntry = "error:" + std::to_string(Veyr_ErrorCode_Code_FunctionDeprecated);

// Counts starts in this process, not objects, so a restarted service gets new region names and two
// services never share one.
std::atomic<unsigned> instanceCounter{0};

// The directory beside the socket: "/tmp/a/sock" gives "/tmp/a/profiles", and a path without a
// slash gives "./profiles".
std::string profileRoot(const std::string& socketPath)
{
    auto slash = socketPath.rfind('/');
    return (slash == std::string::npos ? std::string(".") : socketPath.substr(0, slash)) + "/profiles";
}

} // namespace

void writeLine(const std::string& line)
{
    std::string text = "veyr-sim-service: " + line + "\n";
    // The whole line goes out in one unbuffered call, which keeps lines from several threads from
    // mixing piece by piece. A failed write loses only the log line.
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// The path is read from options because o has been moved from; options must therefore be declared
// before device.
SimService::Impl::Impl(Options o) : options(std::move(o)), device(profileRoot(options.socketPath)) {}

// Regions and semaphore are built in locals and moved into the members only after the socket is
// open. If one of their constructors throws, those already made remove their names again and
// running stays false. Calling it on a running service does nothing.
void SimService::Impl::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (running)
        return;
    const unsigned instance = instanceCounter++;
    const std::string pid = std::to_string(::getpid());
    std::array<std::unique_ptr<Region>, dataTypeCount> made;
    Directory d;
    for (int type = 0; type < dataTypeCount; ++type) {
        if (regionSize(type) == 0) {
            d.dataAddress[type] = legacyEntry;
            continue;
        }
        const std::string name = "veyrsim_" + pid + "_" + std::to_string(instance) + "_" + dataTypeName(type);
        // An override of 0 means the normal size. Overrides are read only here, so they must be
        // set before the start they are meant for.
        made[type] = std::make_unique<Region>(name, sizeOverride[type] ? sizeOverride[type] : regionSize(type));
        d.dataAddress[type] = name;
    }
    // At most 20 characters, so the client uses the name as it is.
    auto sync = std::make_unique<Semaphore>("vsim" + pid + "_" + std::to_string(instance % 1000) + "_eye");
    d.eyeFrameSync = sync->name();

    listener.open(options.socketPath);
    regions = std::move(made);
    eyeFrameSync = std::move(sync);
    directory = d;
    device.reset();
    running = true;
    {
        // A previous run leaves the flag true, and the wait below would then pass at once. It is
        // cleared before the thread starts, so that the thread's own signal cannot be lost.
        std::lock_guard<std::mutex> firstFrameLock(firstFrameMutex);
        firstFrameWritten = false;
    }
    // Both loops use the regions, and this one the semaphore, without null checks, so the members
    // must be in place by now.
    dataThread = std::thread([this] { publishLoop(); });
    floodThread = std::thread([this] { floodLoop(); });
    // A client accepted earlier could map the regions before anything is in them and read
    // all-zero records (a frustum of zeros gives infinite matrices).
    {
        std::unique_lock<std::mutex> firstFrameLock(firstFrameMutex);
        // The service mutex is still held here, so nothing publishLoop runs before its first
        // frame, scripts included, may lock it.
        firstFrame.wait(firstFrameLock, [this] { return firstFrameWritten; });
    }
    listener.startAccepting([this](int fd) { serve(fd); });
    if (options.logCommands)
        writeLine("listening at " + options.socketPath + ", playing " + playName(options.play));
}

// Clears running, ends the publishing threads, then the connections, and only then frees what they
// used. A second caller returns at once, even while the first is still joining. Faults, overrides
// and received requests stay for the next start.
void SimService::Impl::stop()
{
    {
        // Released before the joins: connection threads take this mutex for each request and could
        // not finish if it were held.
        std::lock_guard<std::mutex> lock(mutex);
        if (!running)
            return;
        running = false;
    }
    listener.wake();
    // Both threads write through the regions, so they must end before the reset below unmaps them.
    dataThread.join();
    floodThread.join();
    // Wakes callers in setRecordScript, whose condition now sees that the service has stopped.
    scriptApplied.notify_all();
    listener.closeConnections();
    listener.close(options.socketPath);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& r : regions)
        r.reset();
    eyeFrameSync.reset();
    directory = Directory{};
    if (options.logCommands)
        writeLine("stopped");
}

SimService::SimService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimService::~SimService()
{
    stop();
}

void SimService::start()
{
    impl_->start();
}

void SimService::stop()
{
    impl_->stop();
}

bool SimService::running() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->running;
}

void SimService::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

void SimService::clearFaults()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

// Changes only what replies report from the next request on; the region itself and regionName stay
// the same. Throws std::invalid_argument for a type out of range.
void SimService::setRegionEntry(int dataType, std::string entry)
{
    if (!isDataType(dataType))
        throw std::invalid_argument("data type out of range");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entryOverride[static_cast<size_t>(dataType)] = std::move(entry);
}

void SimService::clearRegionEntries()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->entryOverride = {};
}

void SimService::setAddressCount(int count)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->addressCount = count;
}

// Takes effect at the next start; regions already mapped keep their size. 0 goes back to the
// normal size.
void SimService::setRegionSize(int dataType, size_t size)
{
    if (!isDataType(dataType))
        throw std::invalid_argument("data type out of range");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sizeOverride[static_cast<size_t>(dataType)] = size;
}

void SimService::setTornImages(bool torn)
{
    impl_->tornImages = torn;
}

// Returns once publishLoop has written records with this script, so the caller can read them right
// away. On a stopped service it returns at once, and the script applies from the first frame of
// the next start.
void SimService::setRecordScript(RecordScript script)
{
    std::unique_lock<std::mutex> lock(impl_->scriptMutex);
    impl_->script = std::move(script);
    // The wait accepts any generation from this one on, since another caller may install a newer
    // script before this thread wakes.
    const uint64_t generation = ++impl_->scriptGeneration;
    // Bounded, so that a stopped service (nothing publishes) does not hang the caller.
    impl_->scriptApplied.wait_for(lock, std::chrono::seconds(5),
        [&] { return impl_->appliedGeneration >= generation || !running(); });
}

void SimService::setImageFlood(bool flood)
{
    impl_->imageFlood = flood;
}

// Stops only the posts and their count; the records are still written at the usual rate.
void SimService::setEyeFramesPaused(bool paused)
{
    impl_->eyeFramesPaused = paused;
}

// Counts both kinds, so a normal image round adds two.
uint64_t SimService::imagesPublished() const
{
    return impl_->imagesPublished;
}

void SimService::setRuntimeVersion(int major, int minor, int build)
{
    impl_->device.setRuntimeVersion(major, minor, build);
}

// Empty for a type out of range, for a legacy type, which has no region, and while the service is
// stopped.
std::string SimService::regionName(int dataType) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!isDataType(dataType) || !impl_->regions[static_cast<size_t>(dataType)])
        return {};
    return impl_->regions[static_cast<size_t>(dataType)]->name();
}

std::string SimService::eyeFrameSyncName() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->eyeFrameSync ? impl_->eyeFrameSync->name() : std::string();
}

std::vector<Veyr::ServiceCommand> SimService::received() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

// Not reset by start or stop, so compare two readings rather than expect a count from zero.
uint64_t SimService::eyeFramesPosted() const
{
    return impl_->eyeFrames;
}

} // namespace VeyrSim
