// The simulated service's state and threads, shared by the files that run them: SimService.cpp
// (start, stop, accepting connections), SimRequests.cpp (answering requests, misbehaving) and
// SimPublishing.cpp (writing the records and images, posting eye frames). Private to them.
#pragma once

#include "SimCommands.h"
#include "SimDataTypes.h"
#include "SimFraming.h"
#include "SimListener.h"
#include "SimRegions.h"
#include "SimService.h"

#include "common/FileDescriptor.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace VeyrSim {

// One line on stderr, prefixed with the program's name.
void writeLine(const std::string& line);

struct SimService::Impl {

    explicit Impl(Options o);

    Options options;
    DeviceState device;

    mutable std::mutex mutex; // guards everything below but the thread-owned parts
    bool running = false;
    std::vector<Fault> faults;
    std::array<std::optional<std::string>, dataTypeCount> entryOverride;
    int addressCount = -1;
    std::array<size_t, dataTypeCount> sizeOverride{};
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
    // Set by the publishing thread once its first records and images are in the regions. Its
    // own lock, taken under `mutex` by start and under no other lock by the publishing thread.
    std::mutex firstFrameMutex;
    bool firstFrameWritten = false;
    std::condition_variable firstFrame;

    // One writer per image region at a time: the regular publishing or the flood.
    std::mutex imageMutex;
    uint64_t lastImageStamp = 0; // guarded by imageMutex

    // Owned between start and stop.
    std::array<std::unique_ptr<Region>, dataTypeCount> regions;
    std::unique_ptr<Semaphore> eyeFrameSync;
    SimListener listener;
    std::thread dataThread;
    std::thread floodThread;

    // SimService.cpp
    void start();
    void stop();
    // Waits until the service stops or `ms` pass (ms < 0: until it stops). True when stopping.
    bool waitForStop(int ms) const { return listener.waitForStop(ms); }

    // SimRequests.cpp
    void serve(int fd);
    Directory currentDirectory();
    std::vector<Fault> takeFaults(int op);
    void logCommand(const Frame& frame, const Veyr::ServiceCommand* command, const std::vector<Fault>& hit);

    // SimPublishing.cpp
    void publishLoop();
    void floodLoop();
    template <class Image>
    void publishImage(const Region& region, Image& image);
};

} // namespace VeyrSim
