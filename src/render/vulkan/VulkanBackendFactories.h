// The window-system Vulkan backends' factories that the backend searches reach: each catches
// its own failures, logs them at Error and returns empty, so that the search goes on.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/AdapterId.h"

#include <VeyrClient.h>

#include <memory>

namespace Veyr {

class AppLifecycleManager;
class IRenderingBackend;
class XDisplay;
struct HmdDisplayInfo;
struct WindowCreateParams;

// A new X window on the desktop (the display moves into it).
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xcb(AppLifecycleManager& alm,
                                                                             std::shared_ptr<XDisplay> display,
                                                                             const WindowCreateParams& params,
                                                                             bool fullscreen);
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanWindowedBackend_Xlib(AppLifecycleManager& alm,
                                                                              std::shared_ptr<XDisplay> display,
                                                                              const WindowCreateParams& params,
                                                                              bool fullscreen);
// The headset display taken over through Vulkan direct display, without an X window.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xcb(AppLifecycleManager& alm,
                                                                        std::shared_ptr<XDisplay> display,
                                                                        const HmdDisplayInfo& hmd);
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanHMDBackend_Xlib(AppLifecycleManager& alm,
                                                                         std::shared_ptr<XDisplay> display,
                                                                         const HmdDisplayInfo& hmd);
// A full-screen window of the headset display's size on the desktop.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xcb(AppLifecycleManager& alm,
                                                                             std::shared_ptr<XDisplay> display,
                                                                             const HmdDisplayInfo& hmd);
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanExtendedBackend_Xlib(AppLifecycleManager& alm,
                                                                              std::shared_ptr<XDisplay> display,
                                                                              const HmdDisplayInfo& hmd);

// On the application's own device, from the context its Vulkan texture record carries.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xcb(AppLifecycleManager& alm,
                                                                             const Veyr_CompositorTexture& texture);
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanBorrowedBackend_Xlib(AppLifecycleManager& alm,
                                                                              const Veyr_CompositorTexture& texture);
// On a device of its own, without window or surface.
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xcb(AppLifecycleManager& alm,
                                                                              const AdapterId& adapter);
VEYR_EXPORT std::shared_ptr<IRenderingBackend> makeVulkanNoDisplayBackend_Xlib(AppLifecycleManager& alm,
                                                                               const AdapterId& adapter);

} // namespace Veyr
