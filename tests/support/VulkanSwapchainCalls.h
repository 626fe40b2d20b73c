// Watches the swap-chain calls the library makes: defines, in the test executable, the entry
// points that the library's static dispatch links against, records what each call asked for and
// answered, and forwards it to the loader's own function. Include it in exactly one source of a
// test or benchmark executable.
#pragma once

#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace VeyrTest {

// Every entry point below does two things: it appends to one process-wide log under a mutex, and
// it hands the call to the next definition of the same name. Creation, acquisition and
// presentation are logged after forwarding, because their entries hold the answer; surface
// queries, destruction and submission are logged before it. A test clears the log, drives the
// library, then takes a copy of the log to inspect. The log keeps call order within each list, but
// not between lists.
struct SwapchainCreation {
    // Null when the creation failed.
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkSwapchainKHR oldSwapchain = VK_NULL_HANDLE;
    uint32_t minImageCount = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
    VkSharingMode sharing = VK_SHARING_MODE_EXCLUSIVE;
};

struct Acquisition {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    // Kept as returned, so an acquisition that failed or timed out has an entry too.
    VkResult result = VK_SUCCESS;
};

// A submission that waited on semaphores: what it waited on and signalled.
struct WaitingSubmission {
    std::vector<VkSemaphore> waits;
    // Parallel to waits: stages[i] is where the submission waits for waits[i].
    std::vector<VkPipelineStageFlags> stages;
    std::vector<VkSemaphore> signals;
};

struct Presentation {
    std::vector<VkSemaphore> waits;
    std::vector<VkSwapchainKHR> swapchains;
    // Parallel to swapchains: images[i] is the index presented to swapchains[i].
    std::vector<uint32_t> images;
    // The result of the whole call, not the one for each swapchain.
    VkResult result = VK_SUCCESS;
};

// Everything recorded since the last clear().
struct SwapchainCalls {
    // Counts calls, so the usual pair of asking for the count and then the list adds two.
    size_t surfaceQueries = 0; // formats, present modes and capabilities
    std::vector<SwapchainCreation> creations;
    std::vector<VkSwapchainKHR> destroyed;
    std::vector<Acquisition> acquisitions;
    std::vector<WaitingSubmission> submissions;
    std::vector<Presentation> presentations;

    // Submissions without wait semaphores are not recorded, so they leave this unchanged. Three
    // surface queries and one creation give 4.
    size_t total() const
    {
        return surfaceQueries + creations.size() + destroyed.size() + acquisitions.size() + submissions.size() +
               presentations.size();
    }
};

// Replaces the formats the surface reports, for tests that need a surface without B8G8R8A8_UNORM.
// Empty: the driver's own list.
inline std::vector<VkSurfaceFormatKHR>& surfaceFormatOverride()
{
    // Read without the mutex, so set it before another thread may query formats.
    // clearSwapchainCalls() does not reset it: a test that fills it must empty it again.
    static std::vector<VkSurfaceFormatKHR> formats;
    return formats;
}

inline std::mutex& swapchainCallsMutex()
{
    // Made on first use, so it is ready whichever entry point is called first.
    static std::mutex mutex;
    return mutex;
}

// The caller must hold swapchainCallsMutex() for as long as it uses the reference.
inline SwapchainCalls& swapchainCallsUnlocked()
{
    static SwapchainCalls calls;
    return calls;
}

// Returns a copy, made before the lock is released, so later calls do not change what the test
// holds.
inline SwapchainCalls swapchainCalls()
{
    std::lock_guard<std::mutex> lock(swapchainCallsMutex());
    return swapchainCallsUnlocked();
}

inline void clearSwapchainCalls()
{
    std::lock_guard<std::mutex> lock(swapchainCallsMutex());
    swapchainCallsUnlocked() = {};
}

// Runs the callback with the mutex held. The mutex is not recursive, so the callback must not call
// swapchainCalls(), clearSwapchainCalls() or this function.
inline void recordSwapchainCall(const std::function<void(SwapchainCalls&)>& record)
{
    std::lock_guard<std::mutex> lock(swapchainCallsMutex());
    record(swapchainCallsUnlocked());
}

// The loader's definition of the name, the one this executable's definition hides.
template <class Fn>
Fn loaderFunction(const char* name)
{
    // RTLD_NEXT starts the search after the object holding this code. An ordinary lookup could
    // find the definition below, which would then call itself without end.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace VeyrTest

// Not inline, like the other entry points here, so a second source including this header would
// define the symbols twice.
VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physicalDevice,
                                                                    VkSurfaceKHR surface, uint32_t* count,
                                                                    VkSurfaceFormatKHR* formats)
{
    VeyrTest::recordSwapchainCall([](VeyrTest::SwapchainCalls& c) { ++c.surfaceQueries; });
    const std::vector<VkSurfaceFormatKHR>& override = VeyrTest::surfaceFormatOverride();
    if (override.empty())
        return VeyrTest::loaderFunction<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(
            "vkGetPhysicalDeviceSurfaceFormatsKHR")(physicalDevice, surface, count, formats);
    // Follows Vulkan's two-call protocol: without an array, only the count is reported.
    if (formats == nullptr) {
        *count = uint32_t(override.size());
        return VK_SUCCESS;
    }
    // On entry, count holds the room in the caller's array. With room for 1 and two formats in the
    // override, one is written, count becomes 1 and the answer is VK_INCOMPLETE.
    const uint32_t n = *count < override.size() ? *count : uint32_t(override.size());
    for (uint32_t i = 0; i < n; ++i)
        formats[i] = override[i];
    *count = n;
    return n < override.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice physicalDevice,
                                                                         VkSurfaceKHR surface, uint32_t* count,
                                                                         VkPresentModeKHR* modes)
{
    VeyrTest::recordSwapchainCall([](VeyrTest::SwapchainCalls& c) { ++c.surfaceQueries; });
    return VeyrTest::loaderFunction<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(
        "vkGetPhysicalDeviceSurfacePresentModesKHR")(physicalDevice, surface, count, modes);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(VkPhysicalDevice physicalDevice,
                                                                         VkSurfaceKHR surface,
                                                                         VkSurfaceCapabilitiesKHR* capabilities)
{
    VeyrTest::recordSwapchainCall([](VeyrTest::SwapchainCalls& c) { ++c.surfaceQueries; });
    return VeyrTest::loaderFunction<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(physicalDevice, surface, capabilities);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                                    const VkAllocationCallbacks* allocator, VkSwapchainKHR* out)
{
    const VkResult result =
        VeyrTest::loaderFunction<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(device, info, allocator, out);
    VeyrTest::recordSwapchainCall([&](VeyrTest::SwapchainCalls& c) {
        // The output handle is read only on success, as it means nothing after a failure.
        c.creations.push_back({result == VK_SUCCESS ? *out : VK_NULL_HANDLE, info->oldSwapchain, info->minImageCount,
                               info->imageFormat, info->imageExtent, info->presentMode, info->imageSharingMode});
    });
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                 const VkAllocationCallbacks* allocator)
{
    // Logged while the handle is still valid, since the driver may reuse its value once it is
    // destroyed.
    VeyrTest::recordSwapchainCall([&](VeyrTest::SwapchainCalls& c) { c.destroyed.push_back(swapchain); });
    VeyrTest::loaderFunction<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device, swapchain, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                     VkSemaphore semaphore, VkFence fence, uint32_t* index)
{
    // Called outside the mutex, so an acquisition that blocks until its timeout does not hold up
    // recording on other threads.
    const VkResult result = VeyrTest::loaderFunction<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR")(
        device, swapchain, timeout, semaphore, fence, index);
    VeyrTest::recordSwapchainCall(
        [&](VeyrTest::SwapchainCalls& c) { c.acquisitions.push_back({swapchain, semaphore, result}); });
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                             VkFence fence)
{
    // Logged before forwarding and without the result, so a submission the driver refuses is
    // listed as well.
    VeyrTest::recordSwapchainCall([&](VeyrTest::SwapchainCalls& c) {
        for (uint32_t i = 0; i < count; ++i) {
            const VkSubmitInfo& s = submits[i];
            // Three submit infos of which one waits add a single entry.
            if (s.waitSemaphoreCount == 0)
                continue;
            // The arrays are copied because the caller's pointers need only last for the call.
            c.submissions.push_back(
                {std::vector<VkSemaphore>(s.pWaitSemaphores, s.pWaitSemaphores + s.waitSemaphoreCount),
                 std::vector<VkPipelineStageFlags>(s.pWaitDstStageMask, s.pWaitDstStageMask + s.waitSemaphoreCount),
                 std::vector<VkSemaphore>(s.pSignalSemaphores, s.pSignalSemaphores + s.signalSemaphoreCount)});
        }
    });
    return VeyrTest::loaderFunction<PFN_vkQueueSubmit>("vkQueueSubmit")(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info)
{
    const VkResult result = VeyrTest::loaderFunction<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue, info);
    // Failed presentations are logged too, with their result.
    VeyrTest::recordSwapchainCall([&](VeyrTest::SwapchainCalls& c) {
        c.presentations.push_back(
            {std::vector<VkSemaphore>(info->pWaitSemaphores, info->pWaitSemaphores + info->waitSemaphoreCount),
             std::vector<VkSwapchainKHR>(info->pSwapchains, info->pSwapchains + info->swapchainCount),
             std::vector<uint32_t>(info->pImageIndices, info->pImageIndices + info->swapchainCount), result});
    });
    return result;
}
