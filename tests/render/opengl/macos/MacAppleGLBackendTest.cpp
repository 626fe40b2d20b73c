// ctest-labels: gl
// The Apple GL backend's off-screen and borrowed factories on the stand-in contexts over
// llvmpipe: what they ask the system for, the errors they pass on, and whose context they use.
#include "render/opengl/macos/AppleGLBackend.h"

#include "platform/macos/standin/GlContextControls.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/macos/MacGlTestSupport.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <VeyrClient.h>

#include <string>
#include <vector>

namespace {

using Veyr::AppleGLBackend;
using Veyr::Base_OGL;
using Veyr::BackendType;
using Veyr::GlContext;
using Veyr::GlTexType;
using Veyr::IRenderingBackend;
using Veyr::MacPlatform::GlPixelFormat;
using Veyr::MacPlatform::GlSystemContext;
using Veyr::MacStandIn::GlCall;
using VeyrTest::thrownText;

// Fixture that takes the live counts of pixel formats and system contexts before a test and
// compares them in TearDown. A test's locals are destroyed before TearDown runs, so a count that
// differs there means a backend, or the application context of the test, left something behind.
class MacAppleGLBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counts cover the whole process, so each test compares with its own starting values
        // and does not expect zero.
        formatsBefore = GlPixelFormat::liveCount();
        contextsBefore = GlSystemContext::liveCount();
    }
    void TearDown() override
    {
        // Failures and the current context are process-wide too; both are reset so that the next
        // test starts without them.
        Veyr::MacStandIn::clearGlFailures();
        Veyr::MacPlatform::GlContextSystem::clearCurrentContext();
        // Nothing the backend made outlives it.
        EXPECT_EQ(GlPixelFormat::liveCount(), formatsBefore);
        EXPECT_EQ(GlSystemContext::liveCount(), contextsBefore);
    }

    // Takes over the factory's unique_ptr. Tests that check destruction keep a single reference,
    // so their backend.reset() destroys the backend on the spot.
    static std::shared_ptr<IRenderingBackend> shared(std::unique_ptr<IRenderingBackend> made)
    {
        return std::shared_ptr<IRenderingBackend>(std::move(made));
    }
    // An unchecked cast, valid because the backends passed in come from the Apple GL factories.
    // The reference lives no longer than the shared_ptr's object.
    static AppleGLBackend& apple(const std::shared_ptr<IRenderingBackend>& backend)
    {
        return static_cast<AppleGLBackend&>(*backend);
    }
    // A zeroed record with the OpenGL tag, as an application would fill it. Callers pass just
    // record.header to the factory, so the record itself has to stay alive during that call.
    static Veyr_GLTexture glRecord(void* context, uint32_t name = 0)
    {
        Veyr_GLTexture record{};
        record.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
        record.textureId = name;
        record.context = context;
        return record;
    }

    // A member and not a local, so it outlives the backends that the test bodies build with it.
    Veyr::AppLifecycleManager lifecycle{false};
    long formatsBefore = 0;
    long contextsBefore = 0;
};

TEST_F(MacAppleGLBackendTest, TheBorrowedFactoryRefusesRecordsItCannotDrawOn)
{
    // Made before the count below is taken, so that count already includes the application's
    // context.
    VeyrTest::ApplicationGlContext application;
    Veyr_MetalTexture metal{};
    metal.header.graphicsAPI = Veyr_GraphicsAPI_Metal;
    const Veyr_GLTexture noContext = glRecord(nullptr);
    const long before = GlSystemContext::liveCount();
    // The record is zeroed apart from its tag, so the Metal tag is what the factory objects to.
    EXPECT_EQ(thrownText([&] { Veyr::makeAppleGLBorrowedBackend(lifecycle, metal.header); }),
              "Invalid VeyrPublic::CompositorTexture cast, expected: VeyrPublic::GraphicsAPI::OpenGL instead of "
              "VeyrPublic::GraphicsAPI::Metal");
    EXPECT_EQ(thrownText([&] { Veyr::makeAppleGLBorrowedBackend(lifecycle, noContext.header); }),
              "No context passed to AppleGLBackend");
    // The record's context used to be cast to the layer's own context object, so a pointer of
    // ours where the system's context object belongs was drawn on.
    const Veyr_GLTexture ours = glRecord(application.context());
    // rfind with position 0 gives 0 just when the text starts with the prefix, and npos otherwise.
    // The type name that follows is left unchecked.
    EXPECT_EQ(thrownText([&] { Veyr::makeAppleGLBorrowedBackend(lifecycle, ours.header); }).rfind("null ptr of type ", 0),
              0u);
    EXPECT_EQ(GlSystemContext::liveCount(), before);
}

TEST_F(MacAppleGLBackendTest, ABorrowedBackendDrawsOnTheApplicationsContextAndLeavesIt)
{
    VeyrTest::ApplicationGlContext application;
    // The record carries the native object, not the GlSystemContext pointer that context()
    // returns; the factory has to find its way from one to the other.
    const Veyr_GLTexture record = glRecord(application.nativeHandle());
    {
        auto backend = shared(Veyr::makeAppleGLBorrowedBackend(lifecycle, record.header));
        EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
        EXPECT_EQ(backend->constants().flipTextureY, 1u);
        // Pointer equality: the backend arrived at the very context the application made, not at a
        // second one wrapped around the same native object.
        EXPECT_EQ(apple(backend).context(), application.context());

        // Starts with a null context, so the check below can pass only if fillCompositorTexture
        // writes the field.
        Veyr_GLTexture handedOut = glRecord(nullptr, 7);
        apple(backend).fillCompositorTexture(handedOut);
        EXPECT_EQ(handedOut.context, application.nativeHandle()) << "the application's own context object";
        // The current context is checked inside the job, because that is where the backend's GL
        // calls depend on it.
        Base_OGL(apple(backend)).glRenderVoid([&](GlContext&) {
            EXPECT_EQ(Veyr::MacStandIn::currentContext(), application.context());
            EXPECT_FALSE(apple(backend).platformPresentBackbuffer());
        });
    }
    // The application's context outlives the backend and still works.
    EXPECT_EQ(GlSystemContext::liveCount(), contextsBefore + 1);
    // makeCurrent throws on any status but 0, so this would fail had the backend destroyed the
    // context at the end of the block above.
    EXPECT_NO_THROW(application.makeCurrent());
}

// A borrowed backend used to trust its cached binding, so a texture the application bound
// between two jobs stayed bound where the backend wanted its own.
TEST_F(MacAppleGLBackendTest, ABorrowedBackendSeesWhatTheApplicationBoundBetweenJobs)
{
    // Declared before the backend and therefore destroyed after it, so the borrowed context is
    // there for the backend's whole life.
    VeyrTest::ApplicationGlContext application;
    const Veyr_GLTexture record = glRecord(application.nativeHandle());
    auto backend = shared(Veyr::makeAppleGLBorrowedBackend(lifecycle, record.header));
    // Raw entry points that bypass the library's function table and GlContext, so the backend gets
    // no notice of what they change.
    auto genTextures = VeyrTest::eglTestProc<void (*)(GLsizei, GLuint*)>("glGenTextures");
    auto bindTexture = VeyrTest::eglTestProc<void (*)(GLenum, GLuint)>("glBindTexture");
    auto deleteTextures = VeyrTest::eglTestProc<void (*)(GLsizei, const GLuint*)>("glDeleteTextures");
    auto getIntegerv = VeyrTest::eglTestProc<void (*)(GLenum, GLint*)>("glGetIntegerv");
    GLuint names[2] = {};
    genTextures(2, names);

    // Leaves names[0] as the binding GlContext remembers. The next line changes it behind its
    // back, and a second job that trusted the memory would skip its bind and leave names[1] bound.
    Base_OGL(apple(backend)).glRenderVoid([&](GlContext& gl) { gl.bindTexture(GlTexType::Tex2D, names[0]); });
    bindTexture(GL_TEXTURE_2D, names[1]); // the application's own drawing
    Base_OGL(apple(backend)).glRenderVoid([&](GlContext& gl) { gl.bindTexture(GlTexType::Tex2D, names[0]); });

    GLint bound = 0;
    // Asks GL itself, since the remembered binding would say names[0] in either case.
    getIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), names[0]);
    deleteTextures(2, names);
}

TEST_F(MacAppleGLBackendTest, TheOffScreenFactoryAsksForA32CoreFormatWithoutDoubleBuffering)
{
    // madeCount keeps growing while liveCount falls on release. Both rising by one below means
    // that one format was made and is still held, with no trial format made and dropped on the
    // way.
    const long formatsMade = GlPixelFormat::madeCount();
    auto backend = shared(Veyr::makeAppleGLNoDisplayBackend(lifecycle));
    // The whole list is compared, order and closing 0 included, so an extra attribute fails as
    // well. The windowed backend's list has 5 and 72 in addition.
    EXPECT_EQ(Veyr::MacStandIn::lastPixelFormatAttributes(),
              (std::vector<int32_t>{99, 0x3200, 8, 24, 11, 8, 73, 0}));
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_EQ(backend->constants().flipTextureY, 1u);
    EXPECT_EQ(GlPixelFormat::madeCount(), formatsMade + 1);
    EXPECT_EQ(GlPixelFormat::liveCount(), formatsBefore + 1);
    EXPECT_EQ(GlSystemContext::liveCount(), contextsBefore + 1);
    // Its own context is current after construction and for its jobs.
    EXPECT_EQ(Veyr::MacStandIn::currentContext(), apple(backend).context());
    // Creating a mesh needs a usable context, and the test makes none current itself. The mesh is
    // a temporary, gone before the reset below.
    EXPECT_TRUE(backend->createMeshFromVertices({Veyr::Vertex{}, Veyr::Vertex{}, Veyr::Vertex{}}, {0, 1, 2}));
    backend.reset();
    EXPECT_EQ(GlPixelFormat::liveCount(), formatsBefore);
    EXPECT_EQ(GlSystemContext::liveCount(), contextsBefore);
}

TEST_F(MacAppleGLBackendTest, AnOffScreenBackendPassesTheSystemsRefusalsOn)
{
    struct Case {
        GlCall call;
        int32_t status;
        std::string text;
    };
    // In the order construction needs them, so each refusal comes with more already made: nothing,
    // then a pixel format, then a format and a context.
    const Case cases[] = {
        {GlCall::ChoosePixelFormat, 10003, "CGLChoosePixelFormat: 10003"},
        {GlCall::CreateContext, 10011, "CGLCreateContext: 10011"},
        {GlCall::SetCurrentContext, 10004, "CGLSetCurrentContext: 10004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Veyr::MacStandIn::failGlCall(c.call, c.status);
        EXPECT_EQ(thrownText([&] { Veyr::makeAppleGLNoDisplayBackend(lifecycle); }), c.text);
        // Cleared per case, so that a case meets its own refusal and not the one before it.
        Veyr::MacStandIn::clearGlFailures();
        // What was made before the refusal is released again.
        EXPECT_EQ(GlPixelFormat::liveCount(), formatsBefore);
        EXPECT_EQ(GlSystemContext::liveCount(), contextsBefore);
    }

    // Making current again at the start of a job reaches the job's caller.
    auto backend = shared(Veyr::makeAppleGLNoDisplayBackend(lifecycle));
    // Set after construction, which makes the context current itself and would otherwise throw
    // first. It stays set until TearDown, so the backend is also destroyed under it.
    Veyr::MacStandIn::failGlCall(GlCall::SetCurrentContext, 10004);
    bool ran = false;
    EXPECT_EQ(thrownText([&] { Base_OGL(apple(backend)).glRenderVoid([&](GlContext&) { ran = true; }); }),
              "CGLSetCurrentContext: 10004");
    EXPECT_FALSE(ran);
}

TEST_F(MacAppleGLBackendTest, ARefusedContextDestructionIsOnlyAWarning)
{
    auto backend = shared(Veyr::makeAppleGLNoDisplayBackend(lifecycle));
    // Fetched while the backend exists; after the reset this pointer is the one way left to the
    // context.
    GlSystemContext* owned = apple(backend).context();
    // Capturing starts after construction, so the single message expected below comes from
    // destruction.
    VeyrTest::LogCapture log;
    Veyr::MacStandIn::failGlCall(GlCall::DestroyContext, 10009);
    EXPECT_NO_THROW(backend.reset());
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, Veyr::LogLevel::Warning);
    EXPECT_EQ(messages[0].second, "CGLDestroyContext failed: 10009");
    // The pixel format went anyway; the context the system kept is ours to end here.
    EXPECT_EQ(GlPixelFormat::liveCount(), formatsBefore);
    // The failure has to go first, or the call below would be refused too. Without that call
    // TearDown would count one context too many.
    Veyr::MacStandIn::clearGlFailures();
    EXPECT_EQ(Veyr::MacPlatform::GlContextSystem::destroyContext(owned), 0);
}

TEST_F(MacAppleGLBackendTest, ANestedJobRunsOnTheRunningContextWithoutMakingCurrentAgain)
{
    auto backend = shared(Veyr::makeAppleGLNoDisplayBackend(lifecycle));
    // Read after construction, which makes the context current once on its own.
    const uint64_t before = Veyr::MacStandIn::setCurrentCount();
    GlContext* outer = nullptr;
    GlContext* inner = nullptr;
    Base_OGL(apple(backend)).glRenderVoid([&](GlContext& gl) {
        outer = &gl;
        Base_OGL(apple(backend)).glRenderVoid([&](GlContext& nested) { inner = &nested; });
    });
    // Two null pointers would also be equal; the count below, which needs one switch to the
    // context, rules out that no job ran.
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(Veyr::MacStandIn::setCurrentCount(), before + 1);
}

} // namespace
