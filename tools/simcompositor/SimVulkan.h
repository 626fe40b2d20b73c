// The simulated compositor's own Vulkan device on lavapipe: it imports the memory of the render
// textures clients export, reads their pixels back and writes the mirror's pixels into them.
// Written apart from the library's Vulkan backend, so that each end checks the other.
#pragma once

#include "common/FileDescriptor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VeyrSim::Compositor {

// One client texture bound to imported memory on the device. Released before the device.
class ImportedTexture;

// Owned by the frame reader and used from its thread only. Every method throws
// std::runtime_error (Vulkan failures included).
class SimVulkan {
public:
    // Makes the instance and device. With VEYR_SIM_VULKAN_VALIDATION=1 in the environment the
    // validation layer is on and each of its error messages goes to `onError` (on any thread
    // of Vulkan's, until the device and instance are gone).
    explicit SimVulkan(std::function<void(const std::string&)> onError);
    ~SimVulkan();
    SimVulkan(const SimVulkan&) = delete;
    SimVulkan& operator=(const SimVulkan&) = delete;

    // The exporter's image (RGBA8, optimal tiling, one layer, dedicated allocation) bound to
    // the memory behind `memory`, which is Vulkan's once this returns. `memorySize` is what
    // the exporter allocated: it must be what this device needs for the same image.
    std::shared_ptr<ImportedTexture> import(Veyr::FileDescriptor memory, uint32_t width, uint32_t height,
                                            uint64_t memorySize);
    // The RGBA bytes of the texture, rows top first.
    std::vector<uint8_t> read(ImportedTexture& texture);
    // Replaces every texel (RGBA bytes, rows top first) and leaves the texture ready to be
    // sampled.
    void write(ImportedTexture& texture, const std::vector<uint8_t>& pixels);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Whether the environment asks for the validation layer on the simulated compositor's device.
bool validationRequested();

// lavapipe's manifest, which the loader is pointed at through VK_ICD_FILENAMES. The compositor
// changes no environment itself (a process running it in-process runs threads of its own by
// then): the program veyr-sim-compositor sets the variable in main(), and a test program running
// it in-process before its first test (tests/support/SimCompositorDriver.h).
const char* lavapipeManifestPath();

} // namespace VeyrSim::Compositor
