// ctest-labels: gl threads
// The EGL DRM factory: on Mesa as it is, then through the proc-address seam with fake EGL
// devices and a fake DRM layer whose devices are pipes, so that a successful mode set starts
// the real page-flip listener. No test here opens a real DRM device.
#include "render/opengl/linux/EglDrmBackend.h"

#include "FakeEglDrm.h"
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "render/HmdDisplayInfo.h"
#include "support/EglFixture.h"
#include "support/Eventually.h"
#include "support/FakeDrmDevice.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

constexpr const char* kNoDevice = "No EGL suitable device supporting drm found, skipping egl drm backend";
constexpr const char* kDrmDevice = "EGL_EXT_device_base EGL_EXT_device_drm";
constexpr const char* kListenerGone = "DRM FD thread exiting gracefully";

// True once nothing reads the pipe whose write end this is: the device behind it was closed.
bool readerGone(int writeEnd)
{
    pollfd p{writeEnd, POLLOUT, 0};
    return writeEnd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

// A fake DRM layer that notes, at each open, whether every device opened before was closed.
class OrderedDrmDevice : public FakeDrmDevice {
public:
    using FakeDrmDevice::FakeDrmDevice;

    int openPath(const char* path, int flags) override
    {
        for (const auto& o : opens)
            if (o.fd >= 0)
                earlierClosedAtOpen.push_back(readerGone(writeEndOf(o.fd)));
        // The first device refuses atomic mode setting; the ones after accept it.
        if (!opens.empty())
            topology.clientCapResults.clear();
        return FakeDrmDevice::openPath(path, flags);
    }

    std::vector<bool> earlierClosedAtOpen;
};

class EglDrmBackendTest : public ::testing::Test {
protected:
    void SetUp() override { chooseSurfacelessEgl(); }

    // One connected 90 Hz panel of the headset's rotated size, on a driver of that name.
    static FakeDrmTopology panel(const char* driver)
    {
        FakeDrmTopology t = FakeDrmTopology::single({drmMode(1440, 2560, 90, true)});
        t.driverName = std::string(driver);
        return t;
    }

    std::unique_ptr<IRenderingBackend> make(BackendType type = BackendType::Direct)
    {
        return makeEGLDRMBackend(alm, hmd, type);
    }

    // What the factory itself says: every line but the Debug lines of the screen search and the
    // listener, which have tests of their own.
    Lines factoryLines() const
    {
        Lines kept;
        for (const auto& line : log.messages()) {
            const bool own = line.second == kNoDevice ||
                             line.second.find(" not supported, skipping egl drm backend: ") != std::string::npos;
            if (line.first != LogLevel::Debug || own)
                kept.push_back(line);
        }
        return kept;
    }

    LogCapture log;
    AppLifecycleManager alm{false};
    const HmdDisplayInfo hmd{{"VEYR HMD"}, {2560, 1440}};
};

TEST_F(EglDrmBackendTest, OnMesaTheOnlyDeviceIsSoftwareSoNothingIsOpened)
{
    FakeDrmDevice drm;
    DrmApiHook hook(drm);
    // The device walk's client extensions are all there, so the walk itself steps aside.
    EXPECT_TRUE(hasEGLDRMClientExtensions(getExtensions(EGL_NO_DISPLAY)));
    EXPECT_FALSE(make());
    // The candidate table's entry is this factory.
    EXPECT_FALSE(backendCandidates().makeEGLDRMBackend(alm, hmd, BackendType::Extended));
    EXPECT_EQ(factoryLines(), (Lines{{LogLevel::Debug, kNoDevice}, {LogLevel::Debug, kNoDevice}}));
    EXPECT_TRUE(drm.opens.empty());
    EXPECT_TRUE(drm.calls.empty());
}

TEST_F(EglDrmBackendTest, AMissingClientExtensionIsNamedWithTheWholeClientText)
{
    const std::string all = getExtensions(EGL_NO_DISPLAY);
    const char* names[] = {"EGL_EXT_platform_base", "EGL_EXT_platform_device", "EGL_EXT_device_base",
                           "EGL_EXT_device_enumeration", "EGL_EXT_device_query"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        log.clear();
        std::istringstream words(all);
        std::string text;
        for (std::string word; words >> word;)
            if (word != name)
                text += (text.empty() ? "" : " ") + word;
        EXPECT_FALSE(hasEGLDRMClientExtensions(text));
        EXPECT_EQ(log.messages(),
                  (Lines{{LogLevel::Debug, std::string(name) + " not supported, skipping egl drm backend: " + text}}));
    }
    // Two missing: the first in the order checked is named.
    log.clear();
    EXPECT_FALSE(hasEGLDRMClientExtensions("EGL_EXT_device_query EGL_EXT_platform_device"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].second.rfind("EGL_EXT_platform_base not supported", 0), 0u);
}

// Every device the walk cannot use is passed over for the next, after an Error line when EGL or
// the system failed and silently when it simply has no DRM device behind it.
TEST_F(EglDrmBackendTest, DeviceListsThatEndWithoutAUsableDevice)
{
    using D = FakeEglDrm::Device;
    const struct {
        const char* name;
        std::vector<D> devices;
        EGLint reportedCount;
        EGLBoolean result;
        Lines lines;
    } cases[] = {
        {"no device", {}, -1, EGL_TRUE, {{LogLevel::Debug, kNoDevice}}},
        {"more than ten", {}, 11, EGL_TRUE, {{LogLevel::Error, "eglQueryDevices: EGL_SUCCESS 11"}}},
        {"query failed", {}, 0, EGL_FALSE, {{LogLevel::Error, "eglQueryDevices: EGL_BAD_DISPLAY 0"}}},
        {"each kind of unusable device",
         {D{nullptr, "/dev/dri/card9"}, D{"EGL_MESA_device_software EGL_EXT_device_drm_render_node", "/dev/dri/card8"},
          D{kDrmDevice, nullptr}, D{kDrmDevice, "/dev/dri/card1"}},
         -1,
         EGL_TRUE,
         {{LogLevel::Error, "eglQueryDeviceString: EGL_BAD_DISPLAY"},
          {LogLevel::Error, "eglqueryDeviceString EGL_DRM_DEVICE_FILE: EGL_BAD_DISPLAY"},
          {LogLevel::Error, "Unable to open drm device /dev/dri/card1: 2 No such file or directory"},
          {LogLevel::Debug, kNoDevice}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        FakeEglDrm egl;
        egl.devices = c.devices;
        egl.reportedCount = c.reportedCount;
        egl.queryDevicesResult = c.result;
        FakeDrmDevice drm;
        drm.fail("openPath", -1, ENOENT);
        DrmApiHook hook(drm);
        EXPECT_FALSE(make());
        EXPECT_EQ(log.messages(), c.lines);
        // The device strings are looked up again for every device, and nothing is left open.
        EXPECT_EQ(static_cast<size_t>(std::count(egl.calls.begin(), egl.calls.end(), "eglQueryDeviceStringEXT")),
                  c.devices.empty() ? 0u : 6u);
        for (const auto& o : drm.opens)
            EXPECT_EQ(o.fd, -1);
    }
}

TEST_F(EglDrmBackendTest, APathIsOpenedReadWriteAndTheNamedDeviceByNameAndEachClosedItsWay)
{
    const struct {
        const char* file;
        const char* how;
        int flags;
        bool closedByDrmClose;
    } cases[] = {{"/dev/dri/card0", "open", O_RDWR, false}, {"drm-nvdc", "drmOpen", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FakeEglDrm egl;
        egl.devices = {{kDrmDevice, c.file}};
        // No atomic mode setting: the screen is not found and the device goes at once.
        FakeDrmDevice drm(panel("nvidia-drm"));
        drm.topology.clientCapResults[DRM_CLIENT_CAP_ATOMIC] = -1;
        DrmApiHook hook(drm);
        EXPECT_FALSE(make());
        ASSERT_EQ(drm.opens.size(), 1u);
        EXPECT_EQ(drm.opens[0].how, c.how);
        EXPECT_EQ(drm.opens[0].path, c.file);
        EXPECT_EQ(drm.opens[0].flags, c.flags);
        const int fd = drm.opens[0].fd;
        ASSERT_GE(fd, 0);
        if (c.closedByDrmClose) {
            EXPECT_TRUE(drm.opens[0].busidNull);
            EXPECT_EQ(drm.drmCloses, std::vector<int>{fd});
        } else {
            EXPECT_TRUE(drm.drmCloses.empty());
            EXPECT_TRUE(readerGone(drm.writeEndOf(fd)));
        }
        EXPECT_TRUE(log.contains(LogLevel::Debug, kNoDevice));
    }
}

// A device refused by the screen search is closed before the next is tried; the next lights
// its panel for GBM buffers, for which the factory makes nothing and says nothing more.
TEST_F(EglDrmBackendTest, ARefusedDeviceIsClosedBeforeTheNextAndGbmEndsEmptyWithoutALine)
{
    FakeEglDrm egl;
    egl.devices = {{kDrmDevice, "/dev/dri/card0"}, {kDrmDevice, "/dev/dri/card1"}};
    OrderedDrmDevice drm(panel("i915"));
    drm.topology.clientCapResults[DRM_CLIENT_CAP_ATOMIC] = -1;
    DrmApiHook hook(drm);
    EXPECT_FALSE(make());
    EXPECT_EQ(drm.earlierClosedAtOpen, std::vector<bool>{true});
    ASSERT_EQ(drm.opens.size(), 2u);
    EXPECT_EQ(drm.setCrtcs.size() + drm.commits.size(), 1u) << "the second device was lit";
    EXPECT_TRUE(log.contains(LogLevel::Debug, "Using GBM because because nvidia-drm was not detected: i915"));
    EXPECT_EQ(factoryLines(), Lines{});
    EXPECT_TRUE(egl.platformDisplayCalls.empty());
    // Its listener ends with the factory's DrmInfo, and only then is the device closed.
    EXPECT_TRUE(eventually([&] { return log.count(kListenerGone) == 1; }));
    EXPECT_TRUE(eventually([&] { return readerGone(drm.writeEndOf(drm.opens[1].fd)); }));
}

TEST_F(EglDrmBackendTest, AMissingEntryPointEndsTheFactoryWithOneErrorAndClosesTheDevice)
{
    const struct {
        const char* name;
        const char* line;
        bool opened;
    } cases[] = {
        {"eglQueryDevicesEXT",
         "Unable to create EGLStreams backend: eglQueryDevicesEXT missing despite EGL_EXT_device_enumeration", false},
        {"eglQueryDeviceStringEXT",
         "Unable to create EGLStreams backend: eglQueryDeviceStringEXT missing despite EGL_EXT_device_query", false},
        {"eglGetPlatformDisplayEXT",
         "Unable to create EGLStreams backend: eglGetPlatformDisplayEXT missing despite EGL_EXT_platform_base", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        FakeEglDrm egl;
        egl.devices = {{kDrmDevice, "/dev/dri/card0"}};
        egl.missing.insert(c.name);
        FakeDrmDevice drm(panel("nvidia-drm"));
        DrmApiHook hook(drm);
        EXPECT_FALSE(make());
        EXPECT_EQ(factoryLines(), (Lines{{LogLevel::Error, c.line}}));
        ASSERT_EQ(drm.opens.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            EXPECT_TRUE(eventually([&] { return log.count(kListenerGone) == 1; }));
            EXPECT_TRUE(eventually([&] { return readerGone(drm.writeEndOf(drm.opens[0].fd)); }));
        }
    }
}

// Mesa stands in for the device's platform display: initializeEGL runs for real until it finds
// no config for stream surfaces. Everything the factory took is given back.
TEST_F(EglDrmBackendTest, OnARealDisplayWithoutStreamsTheSetUpFailsAndTheListenerAndDeviceGo)
{
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_NE(display, EGL_NO_DISPLAY);
    FakeEglDrm egl;
    egl.devices = {{"EGL_EXT_device_drm", "/dev/dri/card0"}};
    egl.platformDisplay = display;
    FakeDrmDevice drm(panel("nvidia-drm"));
    DrmApiHook hook(drm);

    EXPECT_FALSE(make(BackendType::Extended));

    ASSERT_EQ(drm.opens.size(), 1u);
    const int fd = drm.opens[0].fd;
    ASSERT_EQ(egl.platformDisplayCalls.size(), 1u);
    EXPECT_EQ(egl.platformDisplayCalls[0].platform, static_cast<EGLenum>(EGL_PLATFORM_DEVICE_EXT));
    EXPECT_EQ(egl.platformDisplayCalls[0].nativeDisplay, egl.handle(0));
    EXPECT_EQ(egl.platformDisplayCalls[0].attributes, (std::vector<EGLint>{EGL_DRM_MASTER_FD_EXT, fd, EGL_NONE}));
    EXPECT_EQ(factoryLines(), (Lines{{LogLevel::Warning, "EGL_EXT_output_base not supported"},
                                     {LogLevel::Warning, "EGL_EXT_output_drm not supported"},
                                     {LogLevel::Warning, "EGL_KHR_stream not supported"},
                                     {LogLevel::Warning, "EGL_EXT_stream_consumer_egloutput not supported"},
                                     {LogLevel::Warning, "EGL_KHR_stream_producer_eglsurface not supported"},
                                     {LogLevel::Error, "eglChooseConfig: EGL_BAD_ATTRIBUTE"}}));
    EXPECT_EQ(EGLResources::displayHolds(display), 0);
    EXPECT_TRUE(eventually([&] { return log.count(kListenerGone) == 1; }));
    EXPECT_TRUE(eventually([&] { return readerGone(drm.writeEndOf(fd)); }));
}

} // namespace
