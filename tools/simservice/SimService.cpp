// Threads of the simulated service: one accepting connections, one per connection answering
// requests in order, one publishing the records at 100 Hz (images at about 33 Hz), and one
// that floods the image regions when asked to.
#include "SimService.h"

#include "SimCommands.h"
#include "SimFraming.h"
#include "SimRegions.h"

#include "common/RetryOnEintr.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace VeyrSim {

using namespace Veyr::SharedMem;

namespace {

constexpr const char* kTypeNames[8] = {"HeadsetStateLegacy", "HeadsetState", "ETResultsLegacy", "ETResults", "Poses",
    "Metrics", "EyeImage", "PositionImage"};
constexpr size_t kStorageSizes[8] = {0, sizeof(HeadsetState_2), 0, sizeof(ETResults_2), sizeof(Poses_1),
    sizeof(Metrics_1), sizeof(EyeImage), sizeof(PositionImage)};
// The legacy types have no region; the client is told they are deprecated.
constexpr const char* kLegacyEntry = "error:4001";

constexpr size_t kReceivedLimit = 10000;

std::atomic<unsigned> instanceCounter{0};

uint64_t monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void writeLine(const std::string& line)
{
    std::string text = "veyr-sim-service: " + line + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::string opName(int op)
{
    if (Veyr::ServiceCommand_Operation_IsValid(op))
        return Veyr::ServiceCommand_Operation_Name(static_cast<Veyr::ServiceCommand_Operation>(op));
    return "op " + std::to_string(op);
}

// A listening socket at `path`. A socket file nobody listens on is a leftover of an earlier
// run and is replaced; a live service or any other kind of file is left alone.
Veyr::FileDescriptor serviceSocketAt(const std::string& path)
{
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("socket path empty or too long: " + path);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error("not a socket, left alone: " + path);
        if (connectUnix(path))
            throw std::runtime_error("a service already listens at " + path);
        ::unlink(path.c_str());
    }
    Veyr::FileDescriptor listening = listenUnix(path);
    if (!listening)
        throw std::runtime_error("listen at " + path + ": " + std::strerror(errno));
    return listening;
}

} // namespace

struct SimService::Impl {
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    explicit Impl(Options o) : options(std::move(o)), device(profileRoot(options.socketPath)) {}

    static std::string profileRoot(const std::string& socketPath)
    {
        auto slash = socketPath.rfind('/');
        return (slash == std::string::npos ? std::string(".") : socketPath.substr(0, slash)) + "/profiles";
    }

    Options options;
    DeviceState device;

    mutable std::mutex mutex; // guards everything below but the thread-owned parts
    bool running = false;
    std::vector<Fault> faults;
    std::array<std::optional<std::string>, 8> entryOverride;
    int addressCount = -1;
    std::array<size_t, 8> sizeOverride{};
    std::vector<Veyr::ServiceCommand> received;
    Directory directory;

    std::atomic<bool> tornImages{false};
    std::atomic<bool> imageFlood{false};
    std::atomic<bool> eyeFramesPaused{false};
    std::atomic<uint64_t> eyeFrames{0};
    std::atomic<uint64_t> imagesPublished{0};

    // The record edits and how far the publishing thread has applied them.
    std::mutex scriptMutex;
    std::condition_variable scriptApplied;
    RecordScript script;
    uint64_t scriptGeneration = 0;
    uint64_t appliedGeneration = 0;

    // One writer per image region at a time: the regular publishing or the flood.
    std::mutex imageMutex;
    uint64_t lastImageStamp = 0; // guarded by imageMutex

    // Owned between start and stop.
    std::array<std::unique_ptr<Region>, 8> regions;
    std::unique_ptr<Semaphore> eyeFrameSync;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread acceptThread;
    std::thread dataThread;
    std::thread floodThread;
    std::mutex connectionsMutex;
    std::list<Connection> connections;

    // Waits until the service stops or `ms` pass (ms < 0: until it stops). True when stopping.
    bool waitForStop(int ms) const
    {
        pollfd p{wakePipe[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int timeout = -1;
            if (ms >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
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

    Directory currentDirectory()
    {
        std::lock_guard<std::mutex> lock(mutex);
        Directory d = directory;
        for (size_t i = 0; i < 8; ++i) {
            if (entryOverride[i])
                d.dataAddress[i] = *entryOverride[i];
        }
        d.addressCount = addressCount < 0 ? 8 : addressCount;
        return d;
    }

    std::vector<Fault> takeFaults(int op)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Fault> hit;
        for (auto it = faults.begin(); it != faults.end();) {
            if (it->op != Fault::anyOp && it->op != op) {
                ++it;
                continue;
            }
            hit.push_back(*it);
            if (it->count > 0 && --it->count == 0)
                it = faults.erase(it);
            else
                ++it;
        }
        return hit;
    }

    void logCommand(const Frame& frame, const Veyr::ServiceCommand* command, const std::vector<Fault>& hit)
    {
        if (!options.logCommands)
            return;
        std::string line;
        if (!command) {
            line = "unparsable request tag " + std::to_string(frame.tag) + ", " + std::to_string(frame.payload.size())
                + " bytes";
        } else {
            line = opName(command->op()) + " tag " + std::to_string(frame.tag) + " pid "
                + std::to_string(command->processid()) + " guid " + command->clientguid();
            if (command->op() == Veyr::ServiceCommand::KEEPALIVE) {
                char caps[64];
                std::snprintf(caps, sizeof caps, " caps 0x%llx passive 0x%llx",
                    static_cast<unsigned long long>(command->capabilities()),
                    static_cast<unsigned long long>(command->capabilitiespassive()));
                line += caps;
            }
        }
        if (!hit.empty())
            line += " (misbehaving x" + std::to_string(hit.size()) + ")";
        writeLine(line);
    }

    void serve(Connection& connection)
    {
        const int fd = connection.fd;
        for (;;) {
            Frame frame;
            ReadResult r = readFrame(fd, frame);
            if (r == ReadResult::BadKind) {
                writeLine("bad kind byte " + std::to_string(frame.kind) + ", closing the connection");
                break;
            }
            if (r != ReadResult::Ok)
                break;

            Veyr::ServiceCommand command;
            const bool parsed = command.ParseFromString(frame.payload);
            const std::vector<Fault> hit = takeFaults(parsed ? command.op() : Fault::anyOp);
            logCommand(frame, parsed ? &command : nullptr, hit);
            if (parsed) {
                std::lock_guard<std::mutex> lock(mutex);
                // A long run keeps only the recent history.
                if (received.size() >= kReceivedLimit)
                    received.erase(received.begin(), received.begin() + kReceivedLimit / 2);
                received.push_back(command);
            }

            Veyr::ServerResponse reply;
            if (parsed) {
                device.answer(command, currentDirectory(), reply);
            } else {
                reply.set_error(true);
                reply.set_errorcode(Veyr_ErrorCode_API_InvalidArgument);
            }

            uint8_t kind = kindPlain, tag = frame.tag;
            bool closeBefore = false, closeMid = false, hang = false;
            int delayMs = 0;
            for (const Fault& f : hit) {
                switch (f.kind) {
                case Fault::Kind::Delay: delayMs += static_cast<int>(f.value); break;
                case Fault::Kind::Hang: hang = true; break;
                case Fault::Kind::CloseBeforeReply: closeBefore = true; break;
                case Fault::Kind::CloseMidReply: closeMid = true; break;
                case Fault::Kind::WrongTag: tag = static_cast<uint8_t>(tag + 1); break;
                case Fault::Kind::BadKind: kind = 'X'; break;
                case Fault::Kind::ErrorCode:
                    reply.set_error(true);
                    reply.set_errorcode(static_cast<int32_t>(f.value));
                    break;
                case Fault::Kind::ErrorFlag:
                    reply.set_error(true);
                    reply.clear_errorcode();
                    break;
                case Fault::Kind::ForgetClient: reply.set_booldata(false); break;
                }
            }
            if (hang) {
                waitForStop(-1);
                break;
            }
            if (closeBefore)
                break;
            if (delayMs > 0 && waitForStop(delayMs))
                break;

            const std::string payload = reply.SerializeAsString();
            std::string message = makeHeader(kind, tag, payload.size());
            if (closeMid) {
                message += payload.substr(0, payload.size() / 2);
                writeAll(fd, message.data(), message.size());
                break;
            }
            message += payload;
            if (!writeAll(fd, message.data(), message.size()))
                break;
        }
        // The peer sees the end of the stream now; the descriptor is closed when the thread
        // is joined, so that stop() never shuts down a reused number.
        ::shutdown(fd, SHUT_RDWR);
        connection.done = true;
    }

    void reapFinished()
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                it->thread.join();
                ::close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    void acceptLoop()
    {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        for (;;) {
            int n = Veyr::retryOnEintr([&] { return ::poll(p, 2, -1); });
            if (n < 0 || (p[1].revents != 0))
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            reapFinished();
            std::lock_guard<std::mutex> lock(connectionsMutex);
            Connection& c = connections.emplace_back();
            c.fd = fd;
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    void publishLoop()
    {
        auto eyeImage = std::make_unique<EyeImage>();
        auto positionImage = std::make_unique<PositionImage>();

        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::milliseconds(10);
        HeadsetState_2 state{};
        ETResults_2 eye{};
        Poses_1 poses{};
        for (uint64_t frame = 1;; ++frame) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const uint64_t now = monotonicMs();
            fillHeadsetState(state, now);
            fillEyeTracking(eye, options.play, seconds, frame, now, device.calibration());
            fillPoses(poses, options.play, seconds, frame, now);
            Metrics_1 metrics{};
            fillMetrics(metrics);
            {
                std::lock_guard<std::mutex> lock(scriptMutex);
                if (script.headsetState)
                    script.headsetState(state);
                if (script.eyeTracking)
                    script.eyeTracking(eye);
                if (script.poses)
                    script.poses(poses);
                if (script.metrics)
                    script.metrics(metrics);
                regions[1]->write(0, &state, sizeof state);
                regions[3]->write(0, &eye, sizeof eye);
                regions[4]->write(0, &poses, posesCopiedSize);
                regions[5]->write(0, &metrics, sizeof metrics);
                appliedGeneration = scriptGeneration;
            }
            scriptApplied.notify_all();
            if (frame % 3 == 1 && !imageFlood) {
                std::lock_guard<std::mutex> lock(imageMutex);
                fillEyeImage(*eyeImage, frame / 3, now);
                publishImage(*regions[6], *eyeImage);
                fillPositionImage(*positionImage, frame / 3, now);
                publishImage(*regions[7], *positionImage);
            }
            if (!eyeFramesPaused) {
                eyeFrameSync->post();
                ++eyeFrames;
            }

            auto next = start + period * static_cast<int64_t>(frame);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (waitForStop(static_cast<int>(std::max<int64_t>(0, left.count()))))
                return;
        }
    }

    // Images back to back while the flood is on, so that the regions are being written
    // nearly all the time. Two pictures per kind are made once and alternate: the picture of
    // frame f repeats every 256 frames, so frames 1, 2, 257, 258, 513... need only those two.
    // Each image gets a time stamp of its own, so that two never share check words.
    void floodLoop()
    {
        std::unique_ptr<EyeImage> eyeImages[2] = {std::make_unique<EyeImage>(), std::make_unique<EyeImage>()};
        std::unique_ptr<PositionImage> positionImages[2] = {std::make_unique<PositionImage>(),
                                                            std::make_unique<PositionImage>()};
        for (uint64_t k = 0; k < 2; ++k) {
            fillEyeImage(*eyeImages[k], k + 1, 0);
            fillPositionImage(*positionImages[k], k + 1, 0);
        }
        for (uint64_t k = 0;; ++k) {
            if (!imageFlood) {
                if (waitForStop(5))
                    return;
                continue;
            }
            const uint64_t frame = 1 + k % 2 + 256 * (k / 2);
            {
                std::lock_guard<std::mutex> lock(imageMutex);
                EyeImage& eye = *eyeImages[k % 2];
                eye.frameNumber = frame;
                publishImage(*regions[6], eye);
                PositionImage& position = *positionImages[k % 2];
                position.frameNumber = frame;
                publishImage(*regions[7], position);
            }
            if (waitForStop(0))
                return;
        }
    }

    // The check-word discipline: the leading time stamp first, then the rest of the header
    // and the pixels, then the trailing check word, so that a reader who sees both equal (the
    // trailing one read first) has a complete image. Called under imageMutex.
    template <class Image>
    void publishImage(const Region& region, Image& image)
    {
        if (imageFlood || image.timestamp <= lastImageStamp)
            image.timestamp = lastImageStamp + 1;
        lastImageStamp = image.timestamp;
        const size_t stampEnd = offsetof(Image, timestamp) + sizeof image.timestamp;
        const size_t headerSize = offsetof(Image, pixels);
        region.storeLeading(offsetof(Image, timestamp), image.timestamp);
        region.write(stampEnd, reinterpret_cast<const unsigned char*>(&image) + stampEnd, headerSize - stampEnd);
        region.write(headerSize, image.pixels, std::min<size_t>(image.length, sizeof image.pixels));
        // A torn check word never equals any stamp: "stamp + 1" would equal the next image's
        // leading stamp while that image is being written, which a reader rightly takes as whole.
        const uint64_t check = tornImages ? image.timestamp | (uint64_t(1) << 63) : image.timestamp;
        region.storeRelease(offsetof(Image, trailingCheck), check);
        ++imagesPublished;
    }

    void start()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (running)
            return;
        const unsigned instance = instanceCounter++;
        const std::string pid = std::to_string(::getpid());
        std::array<std::unique_ptr<Region>, 8> made;
        Directory d;
        for (size_t i = 0; i < 8; ++i) {
            if (kStorageSizes[i] == 0) {
                d.dataAddress[i] = kLegacyEntry;
                continue;
            }
            const std::string name = "veyrsim_" + pid + "_" + std::to_string(instance) + "_" + kTypeNames[i];
            made[i] = std::make_unique<Region>(name, sizeOverride[i] ? sizeOverride[i] : kStorageSizes[i]);
            d.dataAddress[i] = name;
        }
        // At most 20 characters, so the client uses the name as it is.
        auto sync = std::make_unique<Semaphore>("vsim" + pid + "_" + std::to_string(instance % 1000) + "_eye");
        d.eyeFrameSync = sync->name();

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        try {
            listenFd = serviceSocketAt(options.socketPath).release();
        } catch (...) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            throw;
        }
        wakePipe[0] = pipeFds[0];
        wakePipe[1] = pipeFds[1];
        regions = std::move(made);
        eyeFrameSync = std::move(sync);
        directory = d;
        device.reset();
        running = true;
        dataThread = std::thread([this] { publishLoop(); });
        floodThread = std::thread([this] { floodLoop(); });
        acceptThread = std::thread([this] { acceptLoop(); });
        if (options.logCommands)
            writeLine("listening at " + options.socketPath + ", playing " + playName(options.play));
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running)
                return;
            running = false;
        }
        char byte = 1;
        ssize_t ignored = ::write(wakePipe[1], &byte, 1);
        (void)ignored;
        acceptThread.join();
        dataThread.join();
        floodThread.join();
        scriptApplied.notify_all();
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            for (Connection& c : connections)
                ::shutdown(c.fd, SHUT_RDWR);
            for (Connection& c : connections) {
                c.thread.join();
                ::close(c.fd);
            }
            connections.clear();
        }
        ::close(listenFd);
        listenFd = -1;
        ::unlink(options.socketPath.c_str());
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& r : regions)
            r.reset();
        eyeFrameSync.reset();
        directory = Directory{};
        if (options.logCommands)
            writeLine("stopped");
    }
};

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

void SimService::setRegionEntry(int dataType, std::string entry)
{
    if (dataType < 0 || dataType > 7)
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

void SimService::setRegionSize(int dataType, size_t size)
{
    if (dataType < 0 || dataType > 7)
        throw std::invalid_argument("data type out of range");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sizeOverride[static_cast<size_t>(dataType)] = size;
}

void SimService::setTornImages(bool torn)
{
    impl_->tornImages = torn;
}

void SimService::setRecordScript(RecordScript script)
{
    std::unique_lock<std::mutex> lock(impl_->scriptMutex);
    impl_->script = std::move(script);
    const uint64_t generation = ++impl_->scriptGeneration;
    // Bounded, so that a stopped service (nothing publishes) does not hang the caller.
    impl_->scriptApplied.wait_for(lock, std::chrono::seconds(5),
        [&] { return impl_->appliedGeneration >= generation || !running(); });
}

void SimService::setImageFlood(bool flood)
{
    impl_->imageFlood = flood;
}

void SimService::setEyeFramesPaused(bool paused)
{
    impl_->eyeFramesPaused = paused;
}

uint64_t SimService::imagesPublished() const
{
    return impl_->imagesPublished;
}

void SimService::setRuntimeVersion(int major, int minor, int build)
{
    impl_->device.setRuntimeVersion(major, minor, build);
}

std::string SimService::regionName(int dataType) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (dataType < 0 || dataType > 7 || !impl_->regions[static_cast<size_t>(dataType)])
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

uint64_t SimService::eyeFramesPosted() const
{
    return impl_->eyeFrames;
}

} // namespace VeyrSim
