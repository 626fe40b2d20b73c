// The XCB unit's exported display-acquisition forwarder. It has C++ linkage on purpose: the
// Xlib unit exports the standard C name, and the symbol of this one carries its parameter types.
// The Xlib unit's forwarders are declared by <vulkan/vulkan_xlib_xrandr.h>.
#pragma once

#include "common/CxxStandard.h"

#include <vulkan/vulkan_core.h>

struct _XDisplay; // Xlib's Display

// VK_ERROR_EXTENSION_NOT_PRESENT until a backend of the XCB unit has loaded the command.
VkResult vkAcquireXlibDisplayEXT_xcb(VkPhysicalDevice physicalDevice, _XDisplay* dpy, VkDisplayKHR display);
