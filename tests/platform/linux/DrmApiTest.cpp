// The DRM layer: the test hook, the closer of devices opened by name, and the libdrm layer's
// answers on a descriptor that is no DRM device.
#include "platform/linux/DrmApi.h"
#include "platform/linux/DrmDevice.h"

#include "support/FakeDrmDevice.h"
#include "support/LogCapture.h"
#include "support/OpenDescriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::FakeDrmDevice;

TEST(DrmApiTest, HooksNestAndRestoreTheLayerBelow)
{
    DrmApi* real = &drmApi();
    FakeDrmDevice outer;
    {
        DrmApiHook outerHook(outer);
        EXPECT_EQ(&drmApi(), &outer);
        {
            FakeDrmDevice inner;
            DrmApiHook innerHook(inner);
            EXPECT_EQ(&drmApi(), &inner);
        }
        EXPECT_EQ(&drmApi(), &outer);
    }
    EXPECT_EQ(&drmApi(), real);
}

// A device opened by name must go back through drmClose, whose failure is only logged; any
// other device is closed plainly, without the layer.
TEST(DrmApiTest, NamedDevicesCloseThroughTheLayerAndReportItsFailure)
{
    VeyrTest::LogCapture log;
    FakeDrmDevice fake;
    DrmApiHook hook(fake);

    const int named = fake.drmOpen("drm-nvdc", nullptr);
    ASSERT_GE(named, 0);
    const VeyrTest::FileIdentity namedIdentity = VeyrTest::identityOf(named);
    ASSERT_TRUE(VeyrTest::stillNames(named, namedIdentity)) << "the identity was taken of an open descriptor";
    std::make_unique<DrmDevice>(FileDescriptor(named, &closeDrmDeviceByName)).reset();
    EXPECT_EQ(fake.drmCloses, std::vector<int>{named});
    EXPECT_FALSE(VeyrTest::stillNames(named, namedIdentity));
    EXPECT_TRUE(log.messages().empty());

    fake.fail("drmClose", -9);
    const int failing = fake.drmOpen("drm-nvdc", nullptr);
    std::make_unique<DrmDevice>(FileDescriptor(failing, &closeDrmDeviceByName)).reset();
    EXPECT_EQ(fake.drmCloses.back(), failing);
    EXPECT_EQ(log.messages(), (std::vector<std::pair<LogLevel, std::string>>{
                                  {LogLevel::Error, "drmClose " + std::to_string(failing) + ": -9"}}));

    const int plain = fake.openPath("/dev/dri/card1", O_RDWR);
    const VeyrTest::FileIdentity plainIdentity = VeyrTest::identityOf(plain);
    ASSERT_TRUE(VeyrTest::stillNames(plain, plainIdentity)) << "the identity was taken of an open descriptor";
    std::make_unique<DrmDevice>(FileDescriptor(plain)).reset();
    EXPECT_FALSE(VeyrTest::stillNames(plain, plainIdentity));
    EXPECT_EQ(fake.drmCloses.size(), 2u);
}

// The libdrm layer must hand libdrm's failures up unchanged; a pipe stands in for a device
// node, so nothing here can touch a display.
TEST(DrmApiTest, LibdrmLayerReportsFailuresOnANonDeviceDescriptor)
{
    DrmApi& real = drmApi();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_NE(real.setClientCap(fds[0], DRM_CLIENT_CAP_ATOMIC, 1), 0);
    EXPECT_EQ(real.getResources(fds[0]), nullptr);
    EXPECT_EQ(real.getPlaneResources(fds[0]), nullptr);
    EXPECT_EQ(real.getVersion(fds[0]), nullptr);
    drm_mode_create_dumb create{};
    EXPECT_EQ(real.ioctl(fds[0], DRM_IOCTL_MODE_CREATE_DUMB, &create), -1);
    ::close(fds[0]);
    ::close(fds[1]);

    errno = 0;
    EXPECT_EQ(real.openPath("/nonexistent/dri/card0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // Programs the library starts must not inherit the device.
    const int devNull = real.openPath("/dev/null", O_RDWR);
    ASSERT_GE(devNull, 0);
    EXPECT_TRUE(::fcntl(devNull, F_GETFD) & FD_CLOEXEC);
    ::close(devNull);
}

// The fake's devices are real pipes: what a test writes into one reaches libdrm's own event
// parser as the kernel's flip completions would.
TEST(FakeDrmDeviceTest, WrittenFlipsReachLibdrmsEventParser)
{
    FakeDrmDevice fake;
    const int fd = fake.openPath("/dev/dri/card0", O_RDWR);
    ASSERT_GE(fd, 0);
    static std::vector<void*> seen;
    drmEventContext context{};
    context.version = 2;
    context.page_flip_handler = [](int, unsigned int, unsigned int, unsigned int, void* data) { seen.push_back(data); };
    int waiter = 0;
    fake.writeFlip(fd, reinterpret_cast<uintptr_t>(&waiter));
    fake.writeFlip(fd, 0);
    EXPECT_EQ(drmHandleEvent(fd, &context), 0);
    EXPECT_EQ(seen, (std::vector<void*>{&waiter, nullptr}));
    EXPECT_EQ(fake.opens.size(), 1u);
    EXPECT_EQ(fake.opens[0].path, "/dev/dri/card0");
    EXPECT_EQ(fake.opens[0].flags, O_RDWR);
    ::close(fd);
}
