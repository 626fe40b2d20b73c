// The process-wide extension pointers, their set-ups and the debug callbacks.
#include "render/vulkan/VulkanExts.h"

#include "common/Log.h"

namespace Veyr {

// Routes Vulkan extension commands through pointers that are looked up at run time. The load
// functions resolve each command by name and store it through fillOnce, and the exported
// forwarders at the end load the same pointer and pass their arguments on. The two create
// functions load their entry points first, then call the binding, which comes back through those
// forwarders and registers one of the log callbacks defined here. The pointers are the state
// shared between threads, so a set-up has to run before a forwarder can do real work.
std::atomic<PFN_vkCreateDebugUtilsMessengerEXT> g_vkCreateDebugUtilsMessengerEXT{nullptr};
std::atomic<PFN_vkDestroyDebugUtilsMessengerEXT> g_vkDestroyDebugUtilsMessengerEXT{nullptr};
std::atomic<PFN_vkSubmitDebugUtilsMessageEXT> g_vkSubmitDebugUtilsMessageEXT{nullptr};
std::atomic<PFN_vkQueueBeginDebugUtilsLabelEXT> g_vkQueueBeginDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkQueueEndDebugUtilsLabelEXT> g_vkQueueEndDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkQueueInsertDebugUtilsLabelEXT> g_vkQueueInsertDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkCmdBeginDebugUtilsLabelEXT> g_vkCmdBeginDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkCmdEndDebugUtilsLabelEXT> g_vkCmdEndDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkCmdInsertDebugUtilsLabelEXT> g_vkCmdInsertDebugUtilsLabelEXT{nullptr};
std::atomic<PFN_vkSetDebugUtilsObjectNameEXT> g_vkSetDebugUtilsObjectNameEXT{nullptr};
std::atomic<PFN_vkSetDebugUtilsObjectTagEXT> g_vkSetDebugUtilsObjectTagEXT{nullptr};
std::atomic<PFN_vkCreateDebugReportCallbackEXT> g_vkCreateDebugReportCallback{nullptr};
std::atomic<PFN_vkDestroyDebugReportCallbackEXT> g_vkDestroyDebugReportCallback{nullptr};
std::atomic<PFN_vkGetMemoryFdKHR> g_vkGetMemoryFdKHR{nullptr};
std::atomic<PFN_vkReleaseDisplayEXT> g_vkReleaseDisplayEXT{nullptr};

namespace {

// A filled pointer keeps its value: the first successful look-up of the process wins, also
// against a set-up on another thread. Release order, so that a forwarder that loads the pointer
// with acquire order calls a function whose look-up is complete.
template <class Pfn>
void fillOnce(std::atomic<Pfn>& pointer, Pfn found)
{
    // A losing exchange writes the winner's pointer into this local, which is then dropped. That
    // is why relaxed order is enough for the failure case: nothing is called through the value
    // read there.
    Pfn expected = nullptr;
    // A null result stores nothing, so the pointer stays open for a later look-up.
    if (found)
        pointer.compare_exchange_strong(expected, found, std::memory_order_release, std::memory_order_relaxed);
}

// The load only saves a needless look-up. Two threads may both see null and both ask the loader,
// and fillOnce then decides which result stays. Once the pointer is filled, the instance argument
// has no effect.
template <class Pfn>
void fillFromInstance(std::atomic<Pfn>& pointer, vk::Instance instance, const char* name)
{
    if (!pointer.load(std::memory_order_acquire))
        fillOnce(pointer, reinterpret_cast<Pfn>(vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name)));
}

// The device-level twin of fillFromInstance. vkGetDeviceProcAddr answers only for commands that
// act on a device or its children, and gives null when the extension was not enabled on this
// device.
template <class Pfn>
void fillFromDevice(std::atomic<Pfn>& pointer, vk::Device device, const char* name)
{
    if (!pointer.load(std::memory_order_acquire))
        fillOnce(pointer, reinterpret_cast<Pfn>(vkGetDeviceProcAddr(static_cast<VkDevice>(device), name)));
}

// "{ Warning | Error }" from the bits that have names, "{}" when none is set.
template <size_t N>
void appendBitNames(Log& log, uint32_t value, const std::pair<uint32_t, const char*> (&names)[N])
{
    // Tells the first name found from the later ones, and so picks the opening brace or the
    // separator. With the type names, value 3 writes "{ General", then " | Validation", then " }".
    bool any = false;
    for (const auto& [bit, name] : names) {
        // A bit missing from the table is skipped silently, so a value made only of such bits also
        // ends as "{}".
        if (!(value & bit))
            continue;
        log << (any ? " | " : "{ ") << name;
        any = true;
    }
    log << (any ? " }" : "{}");
}

} // namespace

// Writes severity, types and text as one entry: a validation error reads "{ Error }: { Validation
// }: " followed by the message. The signature and calling convention must stay those of
// PFN_vkDebugUtilsMessengerCallbackEXT, because the driver side calls it through that pointer
// type.
VKAPI_ATTR VkBool32 VKAPI_CALL debugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT types,
                                                      const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
{
    static constexpr std::pair<uint32_t, const char*> severities[] = {
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, "Verbose"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, "Info"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, "Warning"},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "Error"}};
    static constexpr std::pair<uint32_t, const char*> typeNames[] = {
        {VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, "General"},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, "Validation"},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, "Performance"}};
    // Tested from the gravest bit down, so a value with several bits gets the highest level. Info
    // and Verbose both end at Debug, and only the printed name still tells them apart.
    const LogLevel level = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)     ? LogLevel::Error
                           : (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) ? LogLevel::Warning
                                                                                           : LogLevel::Debug;
    Log log(level);
    appendBitNames(log, uint32_t(severity), severities);
    log << ": ";
    appendBitNames(log, uint32_t(types), typeNames);
    log << ": " << (data ? data->pMessage : nullptr);
    return VK_FALSE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL debugReportCallback(VkDebugReportFlagsEXT flags, VkDebugReportObjectTypeEXT,
                                                   uint64_t, size_t, int32_t, const char*, const char* message, void*)
{
    // The flags are read as one value, and every report goes at Debug: the messenger is the
    // road that grades messages, this older one only keeps them visible.
    Log log(LogLevel::Debug);
    // Only a value with exactly one bit matches a case. Information and warning together are 1 | 2
    // = 3, which goes to the default branch and prints "VLK: unknown flag (3): ".
    switch (flags) {
    case VK_DEBUG_REPORT_INFORMATION_BIT_EXT:
        log << "VLK_INFO: ";
        break;
    case VK_DEBUG_REPORT_WARNING_BIT_EXT:
        log << "VLK_WARN: ";
        break;
    case VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT:
        log << "VLK_PERF_WARN: ";
        break;
    case VK_DEBUG_REPORT_ERROR_BIT_EXT:
        log << "VLK_ERROR: ";
        break;
    // createDebugReportCallback does not ask for this flag, so the case serves callbacks
    // registered with other flags.
    case VK_DEBUG_REPORT_DEBUG_BIT_EXT:
        log << "VLK_DEBUG: ";
        break;
    default:
        log << "VLK: unknown flag (" << static_cast<unsigned>(flags) << "): ";
        break;
    }
    log << message;
    return VK_FALSE;
}

namespace Vulkan {

// Needs an instance created with VK_EXT_debug_utils. The queue, command buffer and object commands
// are also taken from the instance, since such pointers dispatch on the handle they are given and
// so serve any device of that instance. Each pointer is filled on its own, so one failed look-up
// does not stop the rest.
void loadDebugUtilsEntryPoints(vk::Instance instance)
{
    fillFromInstance(g_vkCreateDebugUtilsMessengerEXT, instance, "vkCreateDebugUtilsMessengerEXT");
    fillFromInstance(g_vkDestroyDebugUtilsMessengerEXT, instance, "vkDestroyDebugUtilsMessengerEXT");
    fillFromInstance(g_vkSubmitDebugUtilsMessageEXT, instance, "vkSubmitDebugUtilsMessageEXT");
    fillFromInstance(g_vkQueueBeginDebugUtilsLabelEXT, instance, "vkQueueBeginDebugUtilsLabelEXT");
    fillFromInstance(g_vkQueueEndDebugUtilsLabelEXT, instance, "vkQueueEndDebugUtilsLabelEXT");
    fillFromInstance(g_vkQueueInsertDebugUtilsLabelEXT, instance, "vkQueueInsertDebugUtilsLabelEXT");
    fillFromInstance(g_vkCmdBeginDebugUtilsLabelEXT, instance, "vkCmdBeginDebugUtilsLabelEXT");
    fillFromInstance(g_vkCmdEndDebugUtilsLabelEXT, instance, "vkCmdEndDebugUtilsLabelEXT");
    fillFromInstance(g_vkCmdInsertDebugUtilsLabelEXT, instance, "vkCmdInsertDebugUtilsLabelEXT");
    fillFromInstance(g_vkSetDebugUtilsObjectNameEXT, instance, "vkSetDebugUtilsObjectNameEXT");
    fillFromInstance(g_vkSetDebugUtilsObjectTagEXT, instance, "vkSetDebugUtilsObjectTagEXT");
}

// These two pointers have no EXT suffix in their names, but the look-up strings must carry the
// full Vulkan names.
void loadDebugReportEntryPoints(vk::Instance instance)
{
    fillFromInstance(g_vkCreateDebugReportCallback, instance, "vkCreateDebugReportCallbackEXT");
    fillFromInstance(g_vkDestroyDebugReportCallback, instance, "vkDestroyDebugReportCallbackEXT");
}

// The one look-up made through a device, because the command belongs to a device extension. The
// device must have been created with VK_KHR_external_memory_fd.
void loadExternalMemoryEntryPoint(vk::Device device) { fillFromDevice(g_vkGetMemoryFdKHR, device, "vkGetMemoryFdKHR"); }

// vkReleaseDisplayEXT takes a physical device, which vkGetDeviceProcAddr does not cover, so it has
// to come from the instance.
void loadDirectModeEntryPoint(vk::Instance instance)
{
    fillFromInstance(g_vkReleaseDisplayEXT, instance, "vkReleaseDisplayEXT");
}

// The returned handle remembers the instance and destroys the messenger through it, so it must be
// released before the instance is destroyed.
UniqueDebugUtilsMessenger createDebugMessenger(vk::Instance instance)
{
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // Must come before the creation below: with the pointer still null, the forwarder would answer
    // VK_ERROR_EXTENSION_NOT_PRESENT and the binding would throw. It also fills the destroy
    // pointer that the handle's deleter needs.
    loadDebugUtilsEntryPoints(instance);
    // Messages that are only of the General type are filtered out by this mask, although the
    // callback can name them. No user data is set, which fits the callback's ignored last
    // parameter.
    const vk::DebugUtilsMessengerCreateInfoEXT info(
        {}, Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        Type::eValidation | Type::ePerformance, &debugMessengerCallback);
    // Calls the exported forwarder by name, as its deleter will.
    return instance.createDebugUtilsMessengerEXTUnique(info);
}

// Works like createDebugMessenger, on the older extension: the pointers are filled first, and the
// handle must go before the instance does.
UniqueDebugReportCallback createDebugReportCallback(vk::Instance instance)
{
    using Flag = vk::DebugReportFlagBitsEXT;
    loadDebugReportEntryPoints(instance);
    // The flags listed here are the filter; eDebug is left out, so pure debug reports do not reach
    // the callback.
    const vk::DebugReportCallbackCreateInfoEXT info(
        Flag::eInformation | Flag::eWarning | Flag::ePerformanceWarning | Flag::eError, &debugReportCallback);
    return instance.createDebugReportCallbackEXTUnique(info);
}

} // namespace Vulkan
} // namespace Veyr

// The exported forwarders: the Vulkan names with their standard parameters. A pointer that no
// set-up has filled answers VK_ERROR_EXTENSION_NOT_PRESENT (or does nothing), since callers
// outside the library may come before any set-up.
#define VEYR_VK_EXPORT extern "C" __attribute__((visibility("default")))

// Parameters and result pass through unchanged. When the pointer is null, the messenger output is
// left unwritten, so a caller must check the result before using it.
VEYR_VK_EXPORT VkResult vkCreateDebugUtilsMessengerEXT(VkInstance instance,
                                                       const VkDebugUtilsMessengerCreateInfoEXT* info,
                                                       const VkAllocationCallbacks* allocator,
                                                       VkDebugUtilsMessengerEXT* messenger)
{
    // Loaded once into a local, so the null test and the call use the same value. The acquire
    // order pairs with the release store in fillOnce.
    const auto f = Veyr::g_vkCreateDebugUtilsMessengerEXT.load(std::memory_order_acquire);
    return f ? f(instance, info, allocator, messenger) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

// A void command cannot report a missing pointer, so the call is then dropped and the messenger,
// if there is one, stays alive.
VEYR_VK_EXPORT void vkDestroyDebugUtilsMessengerEXT(VkInstance instance, VkDebugUtilsMessengerEXT messenger,
                                                    const VkAllocationCallbacks* allocator)
{
    if (const auto f = Veyr::g_vkDestroyDebugUtilsMessengerEXT.load(std::memory_order_acquire))
        f(instance, messenger, allocator);
}

VEYR_VK_EXPORT void vkSubmitDebugUtilsMessageEXT(VkInstance instance, VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data)
{
    if (const auto f = Veyr::g_vkSubmitDebugUtilsMessageEXT.load(std::memory_order_acquire))
        f(instance, severity, types, data);
}

// This and the other label forwarders do nothing while their pointer is null, so rendering code
// may label its work without first asking whether the extension is there.
VEYR_VK_EXPORT void vkQueueBeginDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* label)
{
    if (const auto f = Veyr::g_vkQueueBeginDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(queue, label);
}

VEYR_VK_EXPORT void vkQueueEndDebugUtilsLabelEXT(VkQueue queue)
{
    if (const auto f = Veyr::g_vkQueueEndDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(queue);
}

VEYR_VK_EXPORT void vkQueueInsertDebugUtilsLabelEXT(VkQueue queue, const VkDebugUtilsLabelEXT* label)
{
    if (const auto f = Veyr::g_vkQueueInsertDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(queue, label);
}

VEYR_VK_EXPORT void vkCmdBeginDebugUtilsLabelEXT(VkCommandBuffer commandBuffer, const VkDebugUtilsLabelEXT* label)
{
    if (const auto f = Veyr::g_vkCmdBeginDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(commandBuffer, label);
}

VEYR_VK_EXPORT void vkCmdEndDebugUtilsLabelEXT(VkCommandBuffer commandBuffer)
{
    if (const auto f = Veyr::g_vkCmdEndDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(commandBuffer);
}

VEYR_VK_EXPORT void vkCmdInsertDebugUtilsLabelEXT(VkCommandBuffer commandBuffer, const VkDebugUtilsLabelEXT* label)
{
    if (const auto f = Veyr::g_vkCmdInsertDebugUtilsLabelEXT.load(std::memory_order_acquire))
        f(commandBuffer, label);
}

// Unlike the labels, naming an object reports a missing pointer. A caller that uses the throwing
// binding gets an exception then, so naming is not free to call unconditionally.
VEYR_VK_EXPORT VkResult vkSetDebugUtilsObjectNameEXT(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info)
{
    const auto f = Veyr::g_vkSetDebugUtilsObjectNameEXT.load(std::memory_order_acquire);
    return f ? f(device, info) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

VEYR_VK_EXPORT VkResult vkSetDebugUtilsObjectTagEXT(VkDevice device, const VkDebugUtilsObjectTagInfoEXT* info)
{
    const auto f = Veyr::g_vkSetDebugUtilsObjectTagEXT.load(std::memory_order_acquire);
    return f ? f(device, info) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

VEYR_VK_EXPORT VkResult vkCreateDebugReportCallbackEXT(VkInstance instance,
                                                       const VkDebugReportCallbackCreateInfoEXT* info,
                                                       const VkAllocationCallbacks* allocator,
                                                       VkDebugReportCallbackEXT* callback)
{
    const auto f = Veyr::g_vkCreateDebugReportCallback.load(std::memory_order_acquire);
    return f ? f(instance, info, allocator, callback) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

// Reached from the deleter of the handle that createDebugReportCallback returns, whose set-up
// looks up this pointer together with the create one.
VEYR_VK_EXPORT void vkDestroyDebugReportCallbackEXT(VkInstance instance, VkDebugReportCallbackEXT callback,
                                                    const VkAllocationCallbacks* allocator)
{
    if (const auto f = Veyr::g_vkDestroyDebugReportCallback.load(std::memory_order_acquire))
        f(instance, callback, allocator);
}

// On success the caller owns the new descriptor and has to close it or hand it on. With a null
// pointer, fd is not written.
VEYR_VK_EXPORT VkResult vkGetMemoryFdKHR(VkDevice device, const VkMemoryGetFdInfoKHR* info, int* fd)
{
    const auto f = Veyr::g_vkGetMemoryFdKHR.load(std::memory_order_acquire);
    return f ? f(device, info, fd) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

// Takes no instance or device, so the pointer filled by loadDirectModeEntryPoint is the only link
// to the instance it came from.
VEYR_VK_EXPORT VkResult vkReleaseDisplayEXT(VkPhysicalDevice physicalDevice, VkDisplayKHR display)
{
    const auto f = Veyr::g_vkReleaseDisplayEXT.load(std::memory_order_acquire);
    return f ? f(physicalDevice, display) : VK_ERROR_EXTENSION_NOT_PRESENT;
}
