// ctest-labels: vulkan
// The debug callbacks as log lines, and the process-wide extension pointers filled from
// lavapipe instances and devices.
#include "render/vulkan/VulkanExts.h"
#include "support/FreshProcess.h"
#include "support/LogCapture.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFixture.h"

using namespace Veyr;

namespace {

// One capture per test, made before anything logs: a sink must not be registered while another
// thread (the configuration loader the first log line starts) may be logging.
TEST(VulkanDebugCallbackTest, MessengerTextsAndLevels)
{
    VeyrTest::LogCapture log;
    struct Case {
        uint32_t severity, types;
        LogLevel level;
        const char* text;
    } cases[] = {
        {0x1, 0x2, LogLevel::Debug, "{ Verbose }: { Validation }: m"},
        {0x1000, 0x6, LogLevel::Error, "{ Error }: { Validation | Performance }: m"},
        {0, 0, LogLevel::Debug, "{}: {}: m"},
        {0x1100, 0x1, LogLevel::Error, "{ Warning | Error }: { General }: m"},
        {0x100, 0x8, LogLevel::Warning, "{ Warning }: {}: m"},
        {0x10 | 0x2, 0x7, LogLevel::Debug, "{ Info }: { General | Validation | Performance }: m"},
    };
    for (const auto& c : cases) {
        log.clear();
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessage = "m";
        EXPECT_EQ(VkBool32(VK_FALSE),
                  debugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT(c.severity), c.types, &data, nullptr));
        const auto lines = log.messages();
        ASSERT_EQ(1u, lines.size()) << c.text;
        EXPECT_EQ(c.level, lines[0].first) << c.text;
        EXPECT_EQ(c.text, lines[0].second);
    }
}

TEST(VulkanDebugCallbackTest, ReportFlagsAsOneValueAlwaysAtDebug)
{
    VeyrTest::LogCapture log;
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "VLK_INFO: m"},  {2, "VLK_WARN: m"},   {4, "VLK_PERF_WARN: m"},
        {8, "VLK_ERROR: m"}, {16, "VLK_DEBUG: m"}, {6, "VLK: unknown flag (6): m"},
        {0, "VLK: unknown flag (0): m"},
    };
    for (const auto& [flags, text] : cases) {
        log.clear();
        EXPECT_EQ(VkBool32(VK_FALSE), debugReportCallback(flags, VK_DEBUG_REPORT_OBJECT_TYPE_UNKNOWN_EXT, 0, 0, 0,
                                                          "layer", "m", nullptr));
        const auto lines = log.messages();
        ASSERT_EQ(1u, lines.size()) << text;
        EXPECT_EQ(LogLevel::Debug, lines[0].first) << text;
        EXPECT_EQ(text, lines[0].second);
    }
}

class VulkanExtsTest : public VeyrTest::VulkanFixture {
protected:
    VeyrTest::LogCapture log;
};

TEST_F(VulkanExtsTest, LibraryMessengerLogsProvokedAndSubmittedMessages)
{
    // The forwarders' pointers are filled once per process: before any set-up only in a fresh one.
    VeyrTest::inFreshProcess([&] {
        // Before any set-up the forwarders answer without a pointer to call.
        EXPECT_EQ(nullptr, g_vkSubmitDebugUtilsMessageEXT);
        VkDebugUtilsMessengerEXT none = VK_NULL_HANDLE;
        VkDebugUtilsMessengerCreateInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        EXPECT_EQ(VK_ERROR_EXTENSION_NOT_PRESENT, vkCreateDebugUtilsMessengerEXT(instance, &info, nullptr, &none));
        vkSubmitDebugUtilsMessageEXT(instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, nullptr);

        UniqueDebugUtilsMessenger messenger = Vulkan::createDebugMessenger(instance);
        EXPECT_TRUE(messenger);

        // A zero-sized buffer: the layer reports it (and lets the call through).
        VkBufferCreateInfo bad{};
        bad.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bad.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        if (vkCreateBuffer(device, &bad, nullptr, &buffer) == VK_SUCCESS)
            vkDestroyBuffer(device, buffer, nullptr);
        EXPECT_FALSE(errors.take().empty());
        bool provoked = false;
        for (const auto& [level, text] : log.messages())
            provoked = provoked || (level == LogLevel::Error && text.rfind("{ Error }: { Validation }: ", 0) == 0 &&
                                    text.find("VUID-VkBufferCreateInfo-size-00912") != std::string::npos);
        EXPECT_TRUE(provoked);

        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessage = "submitted by name";
        vkSubmitDebugUtilsMessageEXT(instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, &data);
        EXPECT_TRUE(log.contains(LogLevel::Warning, "{ Warning }: { Performance }: submitted by name"));
    }, [&] { TearDown(); });
}

TEST_F(VulkanExtsTest, ReportCallbackOnAnInstanceWithDebugReport)
{
    VeyrTest::TestInstance reporting(errors, VeyrTest::InstanceOptions{true});
    UniqueDebugReportCallback callback = Vulkan::createDebugReportCallback(reporting.instance);
    EXPECT_TRUE(callback);
    EXPECT_NE(nullptr, g_vkDestroyDebugReportCallback);
    // Destroyed through the exported forwarder, before its instance; the layer checks both.
}

TEST_F(VulkanExtsTest, FilledPointerKeepsItsValueAcrossInstances)
{
    Vulkan::loadDebugUtilsEntryPoints(instance);
    const auto create = g_vkCreateDebugUtilsMessengerEXT.load();
    ASSERT_NE(nullptr, create);
    VeyrTest::TestInstance other(errors);
    Vulkan::loadDebugUtilsEntryPoints(other.instance);
    Vulkan::loadDirectModeEntryPoint(other.instance);
    EXPECT_EQ(create, g_vkCreateDebugUtilsMessengerEXT);
}

TEST_F(VulkanExtsTest, MemoryFdPointerStaysNullOnAnIncapableDeviceUntilACapableOne)
{
    // The pointer is filled once per process: empty at the start only in a fresh one.
    VeyrTest::inFreshProcess([&] {
        {
            VeyrTest::TestDevice incapable(instance, VeyrTest::DeviceOptions{false});
            Vulkan::loadExternalMemoryEntryPoint(incapable.device);
            EXPECT_EQ(nullptr, g_vkGetMemoryFdKHR);
            int fd = -1;
            EXPECT_EQ(VK_ERROR_EXTENSION_NOT_PRESENT, vkGetMemoryFdKHR(incapable.device, nullptr, &fd));
            EXPECT_EQ(-1, fd);
        }
        Vulkan::loadExternalMemoryEntryPoint(device);
        EXPECT_NE(nullptr, g_vkGetMemoryFdKHR);
    }, [&] { TearDown(); });
}

} // namespace
