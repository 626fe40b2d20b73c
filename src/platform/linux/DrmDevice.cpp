// The DRM device owner.
#include "platform/linux/DrmDevice.h"

#include "common/ThrowStream.h"

#include <utility>

namespace Veyr {

DrmDevice::DrmDevice(FileDescriptor fd) : fd_(std::move(fd))
{
    if (!fd_.valid())
        Details::ThrowStream("Invalid DrmDevice");
}

} // namespace Veyr
