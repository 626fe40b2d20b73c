// Included by the test files whose tests fill the library's process-wide extension pointers
// (VulkanExts.h): each test of a program run whole then starts with them empty, as it does in
// the process of its own CTest gives it. A pointer a test filled came from an instance or
// device that test destroyed, whose layer and driver libraries the loader may have unloaded
// since, so the next test's call through it would jump into unmapped code.
#pragma once

#include "render/vulkan/VulkanExts.h"

#include <gtest/gtest.h>

namespace VeyrTest {

inline void forgetVulkanExtensionPointers()
{
    using namespace Veyr;
    g_vkCreateDebugUtilsMessengerEXT = nullptr;
    g_vkDestroyDebugUtilsMessengerEXT = nullptr;
    g_vkSubmitDebugUtilsMessageEXT = nullptr;
    g_vkQueueBeginDebugUtilsLabelEXT = nullptr;
    g_vkQueueEndDebugUtilsLabelEXT = nullptr;
    g_vkQueueInsertDebugUtilsLabelEXT = nullptr;
    g_vkCmdBeginDebugUtilsLabelEXT = nullptr;
    g_vkCmdEndDebugUtilsLabelEXT = nullptr;
    g_vkCmdInsertDebugUtilsLabelEXT = nullptr;
    g_vkSetDebugUtilsObjectNameEXT = nullptr;
    g_vkSetDebugUtilsObjectTagEXT = nullptr;
    g_vkCreateDebugReportCallback = nullptr;
    g_vkDestroyDebugReportCallback = nullptr;
    g_vkGetMemoryFdKHR = nullptr;
    g_vkReleaseDisplayEXT = nullptr;
}

namespace detail {
class ForgetVulkanExtensionPointers : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { forgetVulkanExtensionPointers(); }
};
// Registered once per program, whichever of its files includes this first.
inline const bool vulkanExtensionPointersForgotten = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetVulkanExtensionPointers);
    return true;
}();
} // namespace detail

} // namespace VeyrTest
