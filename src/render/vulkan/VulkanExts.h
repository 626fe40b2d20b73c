// The extension commands the library calls are not linked: they are looked up at run time into
// process-wide pointers, and the library exports a function under each command's Vulkan name
// that forwards to its pointer, so that the binding's calls by name reach them.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/vulkan/VulkanDeviceMapped.h"

#include <vulkan/vulkan.hpp>

#include <atomic>

namespace Veyr {

// Filled once per process by the set-ups below (a filled pointer is never looked up again nor
// reset), read by the forwarders on any thread, while another thread may be setting up a
// backend: stored with release order, loaded with acquire order. Exported, as everything an
// installed header declares: a program of the runtime that reads one links.
extern VEYR_EXPORT std::atomic<PFN_vkCreateDebugUtilsMessengerEXT> g_vkCreateDebugUtilsMessengerEXT;
extern VEYR_EXPORT std::atomic<PFN_vkDestroyDebugUtilsMessengerEXT> g_vkDestroyDebugUtilsMessengerEXT;
extern VEYR_EXPORT std::atomic<PFN_vkSubmitDebugUtilsMessageEXT> g_vkSubmitDebugUtilsMessageEXT;
extern VEYR_EXPORT std::atomic<PFN_vkQueueBeginDebugUtilsLabelEXT> g_vkQueueBeginDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkQueueEndDebugUtilsLabelEXT> g_vkQueueEndDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkQueueInsertDebugUtilsLabelEXT> g_vkQueueInsertDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkCmdBeginDebugUtilsLabelEXT> g_vkCmdBeginDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkCmdEndDebugUtilsLabelEXT> g_vkCmdEndDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkCmdInsertDebugUtilsLabelEXT> g_vkCmdInsertDebugUtilsLabelEXT;
extern VEYR_EXPORT std::atomic<PFN_vkSetDebugUtilsObjectNameEXT> g_vkSetDebugUtilsObjectNameEXT;
extern VEYR_EXPORT std::atomic<PFN_vkSetDebugUtilsObjectTagEXT> g_vkSetDebugUtilsObjectTagEXT;
extern VEYR_EXPORT std::atomic<PFN_vkCreateDebugReportCallbackEXT> g_vkCreateDebugReportCallback;
extern VEYR_EXPORT std::atomic<PFN_vkDestroyDebugReportCallbackEXT> g_vkDestroyDebugReportCallback;
extern VEYR_EXPORT std::atomic<PFN_vkGetMemoryFdKHR> g_vkGetMemoryFdKHR;
extern VEYR_EXPORT std::atomic<PFN_vkReleaseDisplayEXT> g_vkReleaseDisplayEXT;

using UniqueDebugUtilsMessenger = vk::UniqueHandle<vk::DebugUtilsMessengerEXT, vk::DispatchLoaderStatic>;
using UniqueDebugReportCallback = vk::UniqueHandle<vk::DebugReportCallbackEXT, vk::DispatchLoaderStatic>;

// Turn validation messages into log lines; both return VK_FALSE, so no call is aborted.
VKAPI_ATTR VEYR_EXPORT VkBool32 VKAPI_CALL debugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                                  const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                                  void* userData);
VKAPI_ATTR VEYR_EXPORT VkBool32 VKAPI_CALL debugReportCallback(VkDebugReportFlagsEXT flags, VkDebugReportObjectTypeEXT objectType,
                                                               uint64_t object, size_t location, int32_t messageCode,
                                                               const char* layerPrefix, const char* message, void* userData);

namespace Vulkan {

// The steps the backend's set-ups run. Each fills its null pointers from the instance or device
// (a failed look-up leaves a pointer null, to be looked up by the next set-up).
VEYR_EXPORT void loadDebugUtilsEntryPoints(vk::Instance instance);
VEYR_EXPORT void loadDebugReportEntryPoints(vk::Instance instance);
VEYR_EXPORT void loadExternalMemoryEntryPoint(vk::Device device);
VEYR_EXPORT void loadDirectModeEntryPoint(vk::Instance instance);

// Fill the debug pointers and create a messenger (severities verbose to error, validation and
// performance messages) or a report callback on the instance, owned by the instance. A failed
// creation throws the binding's error.
VEYR_EXPORT UniqueDebugUtilsMessenger createDebugMessenger(vk::Instance instance);
VEYR_EXPORT UniqueDebugReportCallback createDebugReportCallback(vk::Instance instance);

} // namespace Vulkan
} // namespace Veyr
