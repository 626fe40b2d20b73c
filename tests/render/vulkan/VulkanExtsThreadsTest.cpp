// ctest-labels: vulkan threads
// The exported forwarders called on one thread while a backend's set-up fills the process-wide
// pointers on another, on lavapipe.
#include "render/vulkan/VulkanExts.h"
#include "support/LogCapture.h"
#include "support/VulkanFixture.h"

#include <atomic>
#include <thread>

using namespace Veyr;

namespace {

class VulkanExtsThreadsTest : public VeyrTest::VulkanFixture {
protected:
    VeyrTest::LogCapture log;
};

// The set-up used to write the pointers as plain globals that a forwarder on another thread
// read at the same time: a data race the thread sanitizer reports.
TEST_F(VulkanExtsThreadsTest, ForwardersCalledWhileAnotherThreadSetsUp)
{
    ASSERT_EQ(nullptr, g_vkSubmitDebugUtilsMessageEXT.load()) << "this process filled the pointers already";
    std::atomic<bool> settingUp{false};
    std::atomic<bool> done{false};
    UniqueDebugUtilsMessenger messenger;
    std::thread setUp([&] {
        settingUp = true;
        messenger = Vulkan::createDebugMessenger(instance);
        done = true;
    });
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = "submitted during the set-up";
    while (!settingUp) {
    }
    // Calls through the forwarders until the set-up is over, and once after.
    bool last = false;
    while (!last) {
        last = done;
        vkSubmitDebugUtilsMessageEXT(instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, &data);
    }
    setUp.join();
    ASSERT_TRUE(messenger);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "{ Warning }: { Performance }: submitted during the set-up"));
}

} // namespace
