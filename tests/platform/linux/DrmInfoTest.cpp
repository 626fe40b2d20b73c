// The DRM device owner and the DRM state copies that share it.
#include "platform/linux/DrmInfo.h"

#include "support/OpenDescriptors.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Veyr;

namespace {

// Tells only that the number is in use, not which file it names, so the checks after a close
// compare a saved identity instead: a closed number can be handed out again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Starts at -1, which no open descriptor has, so a match proves the function ran.
int closedByOwnFunction = -1;
// Has to close the descriptor itself, because the device calls it in place of the plain close.
void closeAndRecord(int fd)
{
    closedByOwnFunction = fd;
    ::close(fd);
}

// A descriptor of a fresh pipe; the other end is closed at once.
int anyDescriptor()
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    return fds[0];
}

} // namespace

TEST(DrmDeviceTest, ClosesItsDescriptorWithItsOwnCloseFunctionOrPlainClose)
{
    const int plain = anyDescriptor();
    const VeyrTest::FileIdentity plainIdentity = VeyrTest::identityOf(plain);
    ASSERT_TRUE(VeyrTest::stillNames(plain, plainIdentity)) << "the identity was taken of an open descriptor";
    // The device lives for this statement only, so the next line already sees the result of its
    // destructor.
    std::make_unique<DrmDevice>(FileDescriptor(plain)).reset();
    EXPECT_FALSE(VeyrTest::stillNames(plain, plainIdentity));

    const int special = anyDescriptor();
    const VeyrTest::FileIdentity specialIdentity = VeyrTest::identityOf(special);
    ASSERT_TRUE(VeyrTest::stillNames(special, specialIdentity)) << "the identity was taken of an open descriptor";
    {
        DrmDevice device(FileDescriptor(special, &closeAndRecord));
        EXPECT_EQ(device.fd(), special);
        EXPECT_TRUE(isOpen(special));
    }
    EXPECT_EQ(closedByOwnFunction, special);
    EXPECT_FALSE(VeyrTest::stillNames(special, specialIdentity));

    // A negative descriptor is refused in the constructor, so no device exists whose destructor
    // could close it.
    EXPECT_EQ(VeyrTest::thrownText([] { DrmDevice device{FileDescriptor(-3)}; }), "Invalid DrmDevice");
}

TEST(DrmInfoTest, CopiesShareTheDeviceUntilTheLastGoes)
{
    const DrmInfo empty;
    EXPECT_EQ(empty.device, nullptr);
    EXPECT_EQ(empty.framePeriod.count(), 0);
    EXPECT_EQ(empty.planeId + empty.displayWidth + empty.displayHeight, 0u);
    EXPECT_FALSE(empty.presentFunction);
    EXPECT_EQ(empty.killSignalOwner, nullptr);
    // The default constructor leaves the device null, but passing a null one explicitly throws.
    EXPECT_THROW(DrmInfo(std::shared_ptr<DrmDevice>()), std::exception);

    const int fd = anyDescriptor();
    const VeyrTest::FileIdentity identity = VeyrTest::identityOf(fd);
    ASSERT_TRUE(VeyrTest::stillNames(fd, identity)) << "the identity was taken of an open descriptor";
    auto info = std::make_unique<DrmInfo>(std::make_shared<DrmDevice>(FileDescriptor(fd)));
    DrmInfo copy = *info;
    info.reset();
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(copy.device->fd(), fd);
    // After the reset above, the copy is the last owner; assigning an empty info drops that
    // reference and closes the descriptor.
    copy = DrmInfo();
    EXPECT_FALSE(VeyrTest::stillNames(fd, identity));
}

// The present step may use the device: it must go before the device closes.
TEST(DrmInfoTest, PresentFunctionGoesBeforeTheDevice)
{
    const int fd = anyDescriptor();
    const VeyrTest::FileIdentity identity = VeyrTest::identityOf(fd);
    ASSERT_TRUE(VeyrTest::stillNames(fd, identity)) << "the identity was taken of an open descriptor";
    struct Probe {
        int fd;
        std::shared_ptr<bool> sawOpen;
        // Runs twice here. The declared destructor leaves the struct without a move, so the
        // temporary given to make_shared is copied, and it writes true as it dies, with the
        // descriptor still open. The last write, from the shared probe, decides the test.
        ~Probe()
        {
            if (sawOpen)
                *sawOpen = isOpen(fd);
        }
    };
    auto sawOpen = std::make_shared<bool>(false);
    {
        DrmInfo info(std::make_shared<DrmDevice>(FileDescriptor(fd)));
        // Declared after the info, this pointer goes first at the end of the block, leaving the
        // lambda's capture as the last owner. The probe therefore dies with presentFunction, and
        // would record false had the device closed before it.
        auto probe = std::make_shared<Probe>(Probe{fd, sawOpen});
        info.presentFunction = [probe](DRMPageFlipCallbackData&) {};
    }
    EXPECT_TRUE(*sawOpen);
    EXPECT_FALSE(VeyrTest::stillNames(fd, identity));

    DRMPageFlipCallbackData waiter;
    EXPECT_EQ(*waiter.flipTime.lock(), DRMPageFlipCallbackData::invalid);
    EXPECT_FALSE(waiter.flipCallback);
}
