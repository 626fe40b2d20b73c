// State that the headset object shares with its heartbeat thread: the registration that the
// heartbeat sends, and the shared-memory slots that its replies open, move and close.
#pragma once

#include "client/headset/HeadsetCapability.h"
#include "client/headset/RegionPins.h"
#include "ServerClientCommon/SharedMemory.h"
#include "common/Exclusive.h"

#include <VeyrClient.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

namespace Veyr {

class ClientHeadsetImpl;

struct HeartbeatInfo {
    // Null once the object is being destroyed: tells the heartbeat thread to end.
    ClientHeadsetImpl* owner = nullptr;
    // Steady clock, so that a step of the wall clock neither stalls nor hurries the beat.
    std::chrono::steady_clock::time_point lastHeartbeat;
    HeadsetCapabilities activeCapabilities;
    HeadsetCapabilities passiveCapabilities;
};

// One region per DataType, as the last heartbeat reply named it.
struct SharedMemorySlot {
    // None only while memory is open: a fetch reads the region exactly when this is None.
    Veyr_ErrorCode error = Veyr_ErrorCode_Data_NoUpdate;
    std::unique_ptr<ConstSharedMemory> memory;
};

struct SharedMemoryInfo {
    SharedMemoryInfo() = default;
    SharedMemoryInfo(const SharedMemoryInfo&) = delete;
    SharedMemoryInfo& operator=(const SharedMemoryInfo&) = delete;
    // Closes the mappings from the last data type down to the first, then the retired ones.
    ~SharedMemoryInfo();

    std::array<SharedMemorySlot, dataTypeCount> slots;
    // Regions no longer published that a fetch may still be copying from: each is closed by
    // the first heartbeat pass that finds no thread pinning it.
    std::vector<std::unique_ptr<ConstSharedMemory>> retired;
};

// A slot as fetches read it, without the shared-memory lock. Only the heartbeat writes it,
// with that lock held, at the end of each slot's update.
struct PublishedSlot {
    // The slot's region while its error is None, else null.
    PublishedRegion region{nullptr};
    // What a fetch reports while region is null; never None. Stored before region.
    std::atomic<Veyr_ErrorCode> error{Veyr_ErrorCode_Data_NoUpdate};
};

// Held by shared pointer by the headset object and by its heartbeat thread; whichever lets go
// last closes the regions still open. Lock order: heartbeat info before shared memory.
struct HeartbeatSharedData {
    Exclusive<HeartbeatInfo> heartbeatInfo;
    // Used with the heartbeat-info mutex.
    std::condition_variable condition;
    Exclusive<SharedMemoryInfo> sharedMemoryInfo;
    std::array<PublishedSlot, dataTypeCount> published;
};

} // namespace Veyr
