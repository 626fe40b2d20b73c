// ctest-labels: vulkan
// An application that replaces its Vulkan instance and device (and a backend with them) goes on
// exporting: the export of a later backend reaches its own device, whatever the first device of
// the process left behind it.
#include "common/AppLifecycleManager.h"
#include "common/FileDescriptor.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "render/vulkan/VulkanTexture.h"
#include "support/LogCapture.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanFixture.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

using namespace Veyr;

namespace {

// One instance, device and borrowed backend in turn; exports one texture and lets all go.
void exportOnAFreshDevice(AppLifecycleManager& alm)
{
    VeyrTest::VulkanErrors errors;
    {
        VeyrTest::TestInstance instance(errors);
        VeyrTest::TestDevice device(instance.instance);
        Veyr_VulkanTexture record{};
        record.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        auto handle = [](auto h) { return reinterpret_cast<uint64_t>(h); };
        record.context.instance = handle(static_cast<VkInstance>(instance.instance));
        record.context.physicalDevice = handle(static_cast<VkPhysicalDevice>(device.physicalDevice));
        record.context.device = handle(static_cast<VkDevice>(device.device));
        record.context.graphicsQueue = record.context.presentationQueue = record.context.transferQueue =
            handle(static_cast<VkQueue>(device.queue));
        auto backend = makeVulkanBorrowedBackend_Xcb(alm, record.header);
        ASSERT_TRUE(backend);
        auto texture = VulkanTexture::createExportableTexture(backend, {8, 8}, SharedTextureAccess::Write);
        FileDescriptor fd = texture->exportTexture();
        EXPECT_TRUE(fd.valid());
    }
    for (const auto& e : errors.take())
        ADD_FAILURE() << "validation error: " << e;
}

// Pins: the export called the process-wide pointer that the first device filled, which pointed
// into the validation layer unloaded with the first instance: the second export jumped into
// unmapped memory.
TEST(VulkanExportAcrossDevicesTest, ASecondDeviceExportsAfterTheFirstIsGone)
{
    struct stat st;
    ASSERT_EQ(0, ::stat(VeyrTest::kLavapipeManifest, &st)) << "install mesa-vulkan-drivers";
    // The loader is pinned to lavapipe before any test runs (support/VulkanFixture.h).
    ASSERT_STREQ(std::getenv("VK_ICD_FILENAMES"), VeyrTest::kLavapipeManifest);
    // As the fixture does: lavapipe stays loaded, so LeakSanitizer does not see its own blocks.
    static void* const driver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)driver;
    VeyrTest::LogCapture log;
    AppLifecycleManager alm(false);
    exportOnAFreshDevice(alm);
    exportOnAFreshDevice(alm);
}

} // namespace
