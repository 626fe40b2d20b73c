// Compositor submission end to end in the macOS flavour: the application's OpenGL texture (on
// a context of the stand-in) or Metal texture (on the recording GPU) chooses the real borrowed
// backend, whose copies land in surfaces that veyr-sim-compositor, run as its own program in
// the macOS block form, looks up at the layer's size.
// ctest-labels: gl threads
#include "MacCompositorProgram.h"
#include "render/opengl/macos/MacGlTestSupport.h"

#include "client/compositor/CompositorBackendInfo.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "client/compositor/macos/PlatformLayerBlock.h"
#include "common/AppLifecycleManager.h"
#include "common/macos/MacObject.h"
#include "platform/macos/standin/GpuControls.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalBackend.h"
#include "render/opengl/macos/AppleGLBackend.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

// Submits one application texture to both eyes of a layer, once as OpenGL and once as Metal, and
// checks the backend that was built as well as what the separately run compositor logs. SetUp
// starts the program before making the client, since the client becomes ready by connecting to the
// program's socket. The tests go through submitBothEyes, look at the result of backend, then
// compare the surface ids in the layer's shared block with the program's log. TearDown takes
// things down in the opposite order and compares the live object counts with those SetUp took.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 32;

class MacEndToEndTest : public ::testing::Test {
protected:
    // The counts are taken after the GPU reset and before the client exists, so whatever the
    // client makes later shows up as a difference in TearDown.
    void SetUp() override
    {
        MacStandIn::resetGpu();
        gpuObjectsBefore_ = MacStandIn::liveGpuObjects();
        contextsBefore_ = MacPlatform::GlSystemContext::liveCount();
        compositor_.start(home_.path(), kWidth, kHeight);
        // A fatal assertion inside start returns from start alone, so SetUp has to look for it and
        // leave by itself; otherwise it would wait for a client with no program to connect to.
        if (HasFatalFailure())
            return;
        client_ = std::make_unique<VeyrCompositorClient>(alm_, false);
        ASSERT_TRUE(eventually([&] { return client_->isReady(); })) << "the client never connected";
        client_->createLayer(VeyrCompositorLayerCreateInfo{}, layer_);
        ASSERT_GT(layer_.layerId, 0);
        auto layers = client_->data().layers.lock();
        info_ = layers->layerById(layer_.layerId);
    }
    // Runs even when SetUp stopped early or the test has already reset client_, and a reset of an
    // empty pointer does nothing. The client goes while the program still runs, and both go before
    // the counts are compared.
    void TearDown() override
    {
        info_.reset();
        client_.reset();
        compositor_.stop();
        // The borrowed backend and everything it made went with the client.
        EXPECT_EQ(MacStandIn::liveGpuObjects(), gpuObjectsBefore_);
        EXPECT_EQ(MacPlatform::GlSystemContext::liveCount(), contextsBefore_);
        MacStandIn::resetGpu();
    }

    // Both eyes point at the same texture and take the whole of it (0, 0, 1, 1). The layer info
    // holds the address of the caller's header, which is the start of a larger API-specific
    // struct, so that struct must live through the call. Setting w to 1 gives an identity rotation
    // in place of an all-zero quaternion.
    Veyr_ErrorCode submitBothEyes(const Veyr_CompositorTexture& texture)
    {
        Veyr_CompositorLayerSubmitInfo info{};
        info.layerId = layer_.layerId;
        info.pose.orientation.w = 1;
        info.left = {&texture, {0, 0, 1, 1}};
        info.right = {&texture, {0, 0, 1, 1}};
        return client_->submitGroup(&info, 1);
    }
    // Gives null while no backend information exists. The lock ends with the return statement, so
    // the raw pointer is good for as long as the client keeps its backend and must not be used
    // after client_.reset().
    IRenderingBackend* backend() const
    {
        const auto& state = client_->data().backendInfo;
        return state ? state->lock()->backend : nullptr;
    }
    // Both eyes' records name surfaces that the program finds at the layer's size.
    void expectTheCompositorFindsBothSurfaces()
    {
        std::vector<uint32_t> surfaces;
        for (int eye = 0; eye < 2; ++eye) {
            // The first submission fills entry 0 of each eye, and the buffer index is then
            // expected to be 1. The helper therefore fits a test that has submitted once.
            const auto& record = info_->block->eyes[eye][0].renderTexture;
            ASSERT_TRUE(record.isSet());
            surfaces.push_back(record.surfaceId);
        }
        EXPECT_EQ(loadBufferIndex(*info_->block), 1) << "the layer was published";
        // Waits for the right eye's line, then looks for the left one without waiting. This relies
        // on the program logging the left eye first; in the other order the second check could run
        // too early.
        ASSERT_TRUE(eventually([&] {
            return compositor_.log().find(MacCompositorProgram::surfaceLine(info_->guid, 1, surfaces[1], kWidth, kHeight))
                   != std::string::npos;
        })) << compositor_.log();
        EXPECT_NE(compositor_.log().find(MacCompositorProgram::surfaceLine(info_->guid, 0, surfaces[0], kWidth, kHeight)),
                  std::string::npos)
            << compositor_.log();
    }

    // Declared ahead of the program and the client so that the temporary HOME, which holds the
    // socket and the log, is there before them and is destroyed after them.
    TempHome home_;
    LogCapture log_;
    AppLifecycleManager alm_{false};
    MacCompositorProgram compositor_;
    std::unique_ptr<VeyrCompositorClient> client_;
    Veyr_CompositorLayer layer_{};
    std::shared_ptr<ClientLayerInfo> info_;
    long gpuObjectsBefore_ = 0;
    long contextsBefore_ = 0;
};

TEST_F(MacEndToEndTest, AnOpenGLTextureBuildsTheAppleGLBorrowedBackendOnTheApplicationsContext)
{
    // A local, so the application's context is gone before TearDown compares the number of live
    // contexts.
    ApplicationGlContext application;
    auto genTextures = eglTestProc<void (*)(GLsizei, GLuint*)>("glGenTextures");
    auto bindTexture = eglTestProc<void (*)(GLenum, GLuint)>("glBindTexture");
    auto texImage = eglTestProc<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(
        "glTexImage2D");
    auto deleteTextures = eglTestProc<void (*)(GLsizei, const GLuint*)>("glDeleteTextures");
    GLuint name = 0;
    genTextures(1, &name);
    bindTexture(GL_TEXTURE_2D, name);
    // Four bytes for each RGBA8 pixel: 64 x 32 x 4 = 8192 bytes.
    const std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0x80);
    texImage(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());

    Veyr_GLTexture texture{};
    texture.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    texture.textureId = name;
    texture.context = application.nativeHandle();
    ASSERT_EQ(submitBothEyes(texture.header), Veyr_ErrorCode_None) << ::testing::PrintToString(log_.messages()) << "\n"
                                                                   << compositor_.log();
    auto* apple = dynamic_cast<AppleGLBackend*>(backend());
    ASSERT_NE(apple, nullptr) << "the OpenGL texture chose the Apple OpenGL backend";
    EXPECT_EQ(apple->context(), application.context()) << "borrowed from the application's context";
    EXPECT_EQ(MacStandIn::currentContext(), application.context()) << "the application's context is current again";
    expectTheCompositorFindsBothSurfaces();

    client_.reset(); // the backend goes while the application's context still lives
    // GL calls act on the current context, so the application's context must still be current once
    // the client and its backend are gone.
    deleteTextures(1, &name);
}

TEST_F(MacEndToEndTest, AMetalTextureBuildsTheMetalBackendWithOneNonWaitingPassPerEye)
{
    MacRef<MacPlatform::GpuDevice> device = adoptMacObject(MacPlatform::Gpu::makeDefaultDevice());
    MacRef<MacPlatform::GpuTexture> appTexture = adoptMacObject(device->makeTexture(
        MacPlatform::describeFlatTexture(MacPlatform::GpuPixelFormat::BGRA8Unorm, kWidth, kHeight, false)));
    Veyr_MetalTexture texture{};
    texture.header.graphicsAPI = Veyr_GraphicsAPI_Metal;
    texture.texture = MacPlatform::Gpu::nativeTexture(appTexture.get());

    ASSERT_EQ(submitBothEyes(texture.header), Veyr_ErrorCode_None) << ::testing::PrintToString(log_.messages()) << "\n"
                                                                   << compositor_.log();
    EXPECT_NE(dynamic_cast<MetalBackend*>(backend()), nullptr) << "the Metal texture chose the Metal backend";
    std::vector<MacStandIn::CommandBufferRecord> passes;
    // Command buffers without an encoder are left out, so the count of two covers render passes
    // and not every buffer the queue handed out.
    for (const auto& buffer : MacStandIn::commandBuffers())
        if (buffer.encoderMade)
            passes.push_back(buffer);
    ASSERT_EQ(passes.size(), 2u) << "one pass per eye";
    for (const auto& pass : passes) {
        // The old contents need not be loaded, because a 64 x 32 copy covers the whole 64 x 32
        // surface.
        EXPECT_EQ(pass.pass.colorLoad, MacPlatform::GpuLoadAction::DontCare);
        EXPECT_TRUE(pass.committed);
        EXPECT_EQ(pass.waits, 0u) << "the copy is not waited for";
        EXPECT_EQ(pass.presented, nullptr);
    }
    expectTheCompositorFindsBothSurfaces();
    client_.reset();
}

} // namespace
