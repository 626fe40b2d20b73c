// The DRM state of the headset panel.
#include "platform/linux/DrmInfo.h"

#include "common/SysErr.h"

#include <typeinfo>
#include <utility>

namespace Veyr {

DrmInfo::DrmInfo(std::shared_ptr<DrmDevice> device_) : device(std::move(device_))
{
    if (!device)
        throwNullErr(typeid(DrmDevice*).name());
}

} // namespace Veyr
