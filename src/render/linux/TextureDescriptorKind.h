// Which received descriptors an import hands to a graphics driver as texture memory, judged by
// what the descriptor is before any driver sees it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace Veyr::Details {

// Whether the character-device major is one the devices text (/proc/devices) lists for a GPU
// driver: DRM's "drm", or the NVIDIA driver's "nvidia" (its older releases: "nvidia-frontend"),
// which holds its control file, its per-GPU files and its mode-setting file. Its other entries
// (unified memory, capabilities, NVLink and NVSwitch fabric) hold no device a graphics driver
// exports memory on, and are not listed as GPU drivers here.
bool isGpuDriverMajor(unsigned int major, std::string_view devices);

// The kind of a received descriptor that can never be texture memory, or null. Drivers export
// memory files and dma-bufs (which may show as anonymous inodes, with no kind at all); some
// export a descriptor of their own device file, which their import looks up as one of theirs. A
// pipe, a socket or any other device handed to a driver's import blocks or fails inside the
// driver. `device` (st_rdev) and `devices` (the text of /proc/devices) are looked at only for
// a character device.
const char* refusedTextureDescriptorKind(mode_t mode, dev_t device, std::string_view devices);

// The text of /proc/devices; empty when it cannot be read, which lists no GPU driver.
std::string readDeviceList();

} // namespace Veyr::Details
