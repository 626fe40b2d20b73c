// A borrowed backend on the fixture's device, as an application that owns its Vulkan device
// hands it to us: the ground of the Vulkan tests that work through the backend.
#pragma once

#include "common/AppLifecycleManager.h"
#include "render/vulkan/VulkanBackend.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "support/LogCapture.h"
#include "support/VulkanFixture.h"

#include <memory>

namespace VeyrTest {

// A derived fixture's own SetUp runs after this one's, its TearDown before: what it makes on the
// backend is gone before the backend, and the backend goes before the device.
class VulkanBackendFixture : public VulkanFixture {
protected:
    void SetUp() override
    {
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        Veyr_VulkanTexture r{};
        r.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
        r.context = context;
        backend = std::static_pointer_cast<Veyr::VulkanBackend>(Veyr::makeVulkanBorrowedBackend_Xcb(alm, r.header));
        ASSERT_TRUE(backend);
    }
    void TearDown() override
    {
        backend.reset();
        VulkanFixture::TearDown();
        log.reset();
    }

    // Made before the lifecycle manager, whose first log line starts the configuration store's
    // thread: a sink must be whole before another thread can log into it.
    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    Veyr::AppLifecycleManager alm{false};
    std::shared_ptr<Veyr::VulkanBackend> backend;
};

} // namespace VeyrTest
