// Makes chosen Vulkan calls of the library fail: defines, in the test executable, the entry
// points that the library's static dispatch links against. A call armed to fail answers the
// armed error (a failed end still ends the buffer first, so the validation layer sees no buffer
// left recording); every other call goes on to the loader's own function. Also notes the fences
// the library resets and counts the submissions that reached the loader. Include it in exactly
// one source of a test program, listed with OWN_PROGRAM.
#pragma once

#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace VeyrTest {

enum class FailingCall { EndCommandBuffer, QueueSubmit };

struct FailingCalls {
    int endsToFail = 0;
    int submitsToFail = 0;
    VkResult failure = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::vector<VkFence> resetFences;
    size_t submissions = 0; // accepted by the loader
};

inline std::mutex& failingCallsMutex()
{
    static std::mutex mutex;
    return mutex;
}

inline FailingCalls& failingCallsUnlocked()
{
    static FailingCalls calls;
    return calls;
}

inline FailingCalls failingCalls()
{
    std::lock_guard<std::mutex> lock(failingCallsMutex());
    return failingCallsUnlocked();
}

// Forgets the notes and disarms every call.
inline void clearFailingCalls()
{
    std::lock_guard<std::mutex> lock(failingCallsMutex());
    failingCallsUnlocked() = {};
}

// The next `count` calls of the kind fail with `failure`.
inline void failNext(FailingCall call, int count = 1, VkResult failure = VK_ERROR_OUT_OF_DEVICE_MEMORY)
{
    std::lock_guard<std::mutex> lock(failingCallsMutex());
    FailingCalls& c = failingCallsUnlocked();
    (call == FailingCall::EndCommandBuffer ? c.endsToFail : c.submitsToFail) = count;
    c.failure = failure;
}

// Whether an armed call of the kind is due; takes it.
inline bool takeFailure(int FailingCalls::*armed, VkResult& failure)
{
    std::lock_guard<std::mutex> lock(failingCallsMutex());
    FailingCalls& c = failingCallsUnlocked();
    if (c.*armed == 0)
        return false;
    --(c.*armed);
    failure = c.failure;
    return true;
}

template <class Fn>
Fn nextVulkanFunction(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace VeyrTest

VKAPI_ATTR VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer commandBuffer)
{
    const VkResult result =
        VeyrTest::nextVulkanFunction<PFN_vkEndCommandBuffer>("vkEndCommandBuffer")(commandBuffer);
    VkResult failure = VK_SUCCESS;
    return VeyrTest::takeFailure(&VeyrTest::FailingCalls::endsToFail, failure) ? failure : result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                             VkFence fence)
{
    VkResult failure = VK_SUCCESS;
    if (VeyrTest::takeFailure(&VeyrTest::FailingCalls::submitsToFail, failure))
        return failure;
    const VkResult result =
        VeyrTest::nextVulkanFunction<PFN_vkQueueSubmit>("vkQueueSubmit")(queue, count, submits, fence);
    if (result == VK_SUCCESS) {
        std::lock_guard<std::mutex> lock(VeyrTest::failingCallsMutex());
        ++VeyrTest::failingCallsUnlocked().submissions;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetFences(VkDevice device, uint32_t count, const VkFence* fences)
{
    {
        std::lock_guard<std::mutex> lock(VeyrTest::failingCallsMutex());
        for (uint32_t i = 0; i < count; ++i)
            VeyrTest::failingCallsUnlocked().resetFences.push_back(fences[i]);
    }
    return VeyrTest::nextVulkanFunction<PFN_vkResetFences>("vkResetFences")(device, count, fences);
}
