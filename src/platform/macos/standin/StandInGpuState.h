// The shared record of the recording GPU stand-in, for its two halves: the objects a device
// makes (StandInGpu.cpp) and the command buffers that record encoders (StandInGpuCommands.cpp).
#pragma once

#include "platform/macos/standin/GpuControls.h"
#include "render/metal/GpuObjects.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Veyr::StandInGpu {

struct GpuState {
    std::mutex mutex;
    std::condition_variable completion;
    bool devicePresent = true;
    bool holding = false;
    std::string libraryFailure;
    bool failLibrary = false;
    std::string pipelineFailure;
    bool failPipeline = false;
    std::set<std::string> removedFunctions;
    std::multiset<MacStandIn::GpuMake> refusals;
    // Each command buffer owns its record; the list shares them while records are kept.
    std::vector<std::shared_ptr<MacStandIn::CommandBufferRecord>> commandBuffers;
    bool keepRecords = true;
    size_t pipelinesMade = 0;
};

// The process-wide record; every field is read and written under its mutex.
GpuState& state();

// Whether a refusal of this kind is pending; takes it when it is.
bool refused(MacStandIn::GpuMake what);

// A new queue on the device, holding one reference for the caller.
MacPlatform::GpuCommandQueue* makeQueue(MacPlatform::GpuDevice* device);

} // namespace Veyr::StandInGpu
