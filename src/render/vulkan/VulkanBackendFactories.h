// The window-system Vulkan backends' factories that the backend searches reach: each catches
// its own failures, logs them at Error and returns empty, so that the search goes on.
#pragma once

#include "render/AdapterId.h"

#include <VeyrClient.h>

#include <memory>

namespace Veyr {

class AppLifecycleManager;
class IRenderingBackend;

// On the application's own device, from the context its Vulkan texture record carries.
std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xcb(AppLifecycleManager& alm,
                                                                 const Veyr_CompositorTexture& texture);
std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xlib(AppLifecycleManager& alm,
                                                                  const Veyr_CompositorTexture& texture);
// On a device of its own, without window or surface.
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xcb(AppLifecycleManager& alm, const AdapterId& adapter);
std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xlib(AppLifecycleManager& alm, const AdapterId& adapter);

} // namespace Veyr
