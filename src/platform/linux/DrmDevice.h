// The owner of an opened DRM device descriptor, shared by the DRM state that drives the panel.
#pragma once

#include "common/FileDescriptor.h"

namespace Veyr {

// Closes its descriptor when it goes, with the descriptor's own close function when it has one
// (a device opened through drmOpen is closed through drmClose). Held through a shared pointer by
// every copy of the DRM state; not copyable.
class DrmDevice {
public:
    // Throws "Invalid DrmDevice" for a negative descriptor.
    explicit DrmDevice(FileDescriptor fd);

    DrmDevice(const DrmDevice&) = delete;
    DrmDevice& operator=(const DrmDevice&) = delete;

    int fd() const { return fd_.get(); }

private:
    FileDescriptor fd_;
};

} // namespace Veyr
