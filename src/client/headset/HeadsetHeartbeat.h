// State that the headset object shares with its heartbeat thread: the registration that the
// heartbeat sends, and the shared-memory slots that its replies open, move and close.
#pragma once

#include "client/headset/HeadsetCapability.h"
#include "ServerClientCommon/SharedMemory.h"
#include "common/Exclusive.h"

#include <VeyrClient.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>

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
    // 0 only while memory is open: a fetch reads the region exactly when this is 0.
    Veyr_ErrorCode error = Veyr_ErrorCode_Data_NoUpdate;
    std::unique_ptr<ConstSharedMemory> memory;
};

struct SharedMemoryInfo {
    SharedMemoryInfo() = default;
    SharedMemoryInfo(const SharedMemoryInfo&) = delete;
    SharedMemoryInfo& operator=(const SharedMemoryInfo&) = delete;
    // Closes the mappings from the last data type down to the first.
    ~SharedMemoryInfo();

    std::array<SharedMemorySlot, dataTypeCount> slots;
};

// Held by shared pointer by the headset object and by its heartbeat thread; whichever lets go
// last closes the regions still open. Lock order: heartbeat info before shared memory.
struct HeartbeatSharedData {
    Exclusive<HeartbeatInfo> heartbeatInfo;
    // Used with the heartbeat-info mutex.
    std::condition_variable condition;
    Exclusive<SharedMemoryInfo> sharedMemoryInfo;
};

} // namespace Veyr
