// ctest-labels: gl
// The DRM backend's stream surface on fake stream entry points over Mesa's surfaceless display:
// the objects and attribute lists it asks for, each failure, and the stream always destroyed
// through the entry point stored before it was made.
#include "render/opengl/linux/EglDrmBackend.h"

#include "support/EglFixture.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "FakeEglDrm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Step = FakeEglDrm::Step;
using Destroyed = std::vector<std::pair<EGLDisplay, EGLStreamKHR>>;

class EglDrmStreamSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chooseSurfacelessEgl();
        display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_NE(display, EGL_NO_DISPLAY);
        drm.planeId = 31;
        drm.displayWidth = 1440;
        drm.displayHeight = 2560;
    }

    // Resources that hold the real display, as initializeEGL's do when it calls the maker.
    EGLResources initialised()
    {
        EGLResources r;
        EGLint major = 0;
        EGLint minor = 0;
        EXPECT_TRUE(r.initializeDisplay(display, &major, &minor));
        return r;
    }

    // The stream maker as initializeEGL runs it, on a pixel-buffer config: Mesa has no config
    // for streams, and the fake entry points do not look at the config.
    EGLResources initializeWithStreamMaker()
    {
        return initializeEGL(display, EGL_PBUFFER_BIT, makeStreamSurfaceMaker(drm), nullptr);
    }

    LogCapture log;
    EGLDisplay display = EGL_NO_DISPLAY;
    DrmInfo drm;
    const EGLConfig config = reinterpret_cast<EGLConfig>(uintptr_t(0xc0f));
};

TEST_F(EglDrmStreamSurfaceTest, APlanesLayerConsumesAOneFrameStreamWhoseProducerHasTheDisplaySize)
{
    FakeEglDrm fake;
    EGLResources r = initialised();
    fake.filling = &r;
    EXPECT_STREQ(makeStreamSurfaceMaker(drm)(r, config, std::string()), "eglCreateStreamProducerSurface");

    EXPECT_EQ(fake.calls, (std::vector<std::string>{"eglGetOutputLayersEXT", "eglCreateStreamKHR",
                                                    "eglStreamConsumerOutputEXT",
                                                    "eglCreateStreamProducerSurfaceKHR"}));
    EXPECT_EQ(fake.stream.layerAttributes, (std::vector<EGLAttrib>{EGL_DRM_PLANE_EXT, 31, EGL_NONE}));
    EXPECT_EQ(fake.stream.maxLayers, 1);
    EXPECT_EQ(fake.stream.streamAttributes, (std::vector<EGLint>{EGL_STREAM_FIFO_LENGTH_KHR, 1, EGL_NONE}));
    EXPECT_TRUE(fake.stream.destroyStoredBeforeCreate);
    EXPECT_EQ(fake.stream.consumedStream, FakeEglDrm::streamObject());
    EXPECT_EQ(fake.stream.consumedLayer, FakeEglDrm::layer());
    EXPECT_EQ(fake.stream.producerConfig, config);
    EXPECT_EQ(fake.stream.producerStream, FakeEglDrm::streamObject());
    EXPECT_EQ(fake.stream.surfaceAttributes, (std::vector<EGLint>{EGL_WIDTH, 1440, EGL_HEIGHT, 2560, EGL_NONE}));
    EXPECT_EQ(fake.stream.displays, std::vector<EGLDisplay>(4, display));
    EXPECT_EQ(r.stream, FakeEglDrm::streamObject());
    EXPECT_EQ(r.surface, FakeEglDrm::surface());

    // The fake surface is nothing EGL could destroy; the stream goes with the resources.
    r.surface = EGL_NO_SURFACE;
    r.reset();
    EXPECT_EQ(fake.stream.destroyed, (Destroyed{{display, FakeEglDrm::streamObject()}}));
    for (const auto& [level, text] : log.messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

// A failure after the stream was made leaves it to the resources, which destroy it with the
// display's hold as initializeEGL gives up.
TEST_F(EglDrmStreamSurfaceTest, EachFailingStepIsReportedAndAStreamAlreadyMadeIsDestroyed)
{
    const struct {
        Step step;
        const char* thrown;
        const char* errorLine;
        size_t destroyed;
    } cases[] = {
        {Step::OutputLayers, "eglGetOutputLayers:EGL_BAD_DISPLAY", nullptr, 0},
        {Step::CreateStream, "eglCreateStreamKHR: EGL_BAD_DISPLAY", nullptr, 0},
        {Step::ConsumerOutput, "eglStreamConsumerOutput: EGL_BAD_DISPLAY", nullptr, 1},
        // Not the maker's to throw: initializeEGL reports the null surface by the name returned.
        {Step::ProducerSurface, "<no exception>", "eglCreateStreamProducerSurface: EGL_BAD_DISPLAY", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        log.clear();
        FakeEglDrm fake;
        fake.failing = c.step;
        EXPECT_EQ(thrownText([&] { EXPECT_TRUE(initializeWithStreamMaker().empty()); }), c.thrown);
        EXPECT_EQ(fake.stream.destroyed, Destroyed(c.destroyed, {display, FakeEglDrm::streamObject()}));
        EXPECT_EQ(EGLResources::displayHolds(display), 0);
        if (c.errorLine) {
            EXPECT_TRUE(log.contains(LogLevel::Error, c.errorLine));
        }
    }
}

TEST_F(EglDrmStreamSurfaceTest, AMissingEntryPointNamesItsExtensionAndNoStreamIsMadeWithoutItsDestroy)
{
    const struct {
        const char* name;
        const char* thrown;
        size_t destroyed;
    } cases[] = {
        {"eglGetOutputLayersEXT", "eglGetOutputLayersEXT missing despite EXT_output_base", 0},
        {"eglCreateStreamKHR", "eglCreateStreamKHR missing despite EGL_KHR_stream", 0},
        {"eglDestroyStreamKHR", "eglDestroyStreamKHR missing despite EGL_KHR_stream", 0},
        {"eglStreamConsumerOutputEXT", "eglStreamConsumerOutputEXT missing despite EGL_EXT_stream_consumer_egloutput",
         1},
        {"eglCreateStreamProducerSurfaceKHR",
         "eglCreateStreamProducerSurfaceKHR missing despite EGL_KHR_stream_producer_eglsurface", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEglDrm fake;
        fake.missing.insert(c.name);
        {
            EGLResources r = initialised();
            EXPECT_EQ(thrownText([&] { makeStreamSurfaceMaker(drm)(r, config, std::string()); }), c.thrown);
            EXPECT_EQ(r.surface, EGL_NO_SURFACE);
        }
        EXPECT_EQ(fake.stream.destroyed, Destroyed(c.destroyed, {display, FakeEglDrm::streamObject()}));
        if (c.destroyed == 0) {
            EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "eglCreateStreamKHR"), 0);
        }
    }
}

} // namespace
