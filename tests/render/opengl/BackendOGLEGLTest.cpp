// ctest-labels: gl
// The headless EGL backend on llvmpipe's surfaceless platform: set-up, failures, the display
// shared by several backends, the hooks and the error names.
#include "render/opengl/linux/BackendOGLEGL.h"

#include "EglPixels.h"
#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/FlagSet.h"
#include "render/Texture.h"
#include "render/image/Image.h"
#include "render/opengl/GlResource.h"
#include "render/opengl/linux/EGLError.h"
#include "render/opengl/linux/EglProcAddress.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/OpenDescriptors.h"
#include "support/FreshProcess.h"
#include "support/HeapInUse.h"
#include "support/Thrown.h"
#include "support/ScopedConfig.h"
#include "support/ProgramEnv.h"
#include "support/ProcessThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>


using namespace Veyr;
using namespace VeyrTest;

namespace {

class EglBackendTest : public ::testing::Test {
protected:
    // Turns the factory's unique_ptr to the interface into a shared_ptr to the concrete class,
    // which gives the tests the platform hooks. Null when the factory gave nothing or another kind
    // of backend, so callers check it first.
    std::shared_ptr<Backend_OGL_EGL> makeHeadless()
    {
        std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
        auto* egl = dynamic_cast<Backend_OGL_EGL*>(made.get());
        if (!egl)
            return nullptr;
        // Given up after the cast has succeeded: before that the unique_ptr still has to destroy a
        // backend of another kind, and afterwards the shared_ptr is the single owner.
        made.release();
        return std::shared_ptr<Backend_OGL_EGL>(egl);
    }

    // Declared before the lifecycle manager, so capturing starts before the manager is constructed
    // and ends after it is destroyed.
    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    AppLifecycleManager alm{false};
};

// A headless backend under which a test can put another surface, as a lost or destroyed one
// would be.
class SurfaceSwapBackend : public Backend_OGL_EGL {
public:
    // Made with no window and a fixed size of zero, from its own set of EGL resources.
    explicit SurfaceSwapBackend(AppLifecycleManager& alm)
        : Backend_OGL_EGL(alm, setupEGL(Optional<unsigned long>()), false, nullptr, glm::ivec2(0, 0),
                          BackendType::NonHMD, DrmInfo())
    {
    }
    // A reference into the live resources. Whoever puts another surface here must put the original
    // back before the backend is destroyed, or its own surface is not the one released.
    EGLSurface& surface() { return resources_.surface; }
};

constexpr Rgba8 kRed{255, 0, 0, 255};
constexpr Rgba8 kBlue{0, 0, 255, 255};

TEST_F(EglBackendTest, HeadlessBackendIsNonHmdWithoutBackBufferAndDraws)
{
    auto backend = makeHeadless();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
    EXPECT_EQ(backend->constants().flipTextureY, 1u);
    EXPECT_EQ(backend->getWindow(), nullptr);
    // The pixel buffer is 128 x 128, but no fixed size and no window: no back buffer.
    EXPECT_EQ(backend->platformGetBackbufferSize(), glm::ivec2(0, 0));
    EXPECT_EQ(backend->createBackbufferImpl(), nullptr);
    EXPECT_EQ(clearAndReadBack(*backend, kRed, 127, 127), kRed);
    // With no back buffer there is nothing to swap, and the hook answers false instead of
    // throwing. It is called inside a render job, which is where a context is current.
    EXPECT_FALSE(Base_OGL(*backend).glRender([&](GlContext&) { return bool(backend->platformPresentBackbuffer()); }));
    // The failure prints the text of the line, so an unexpected driver error can be read straight
    // from the test's output.
    for (const auto& [level, text] : log->messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

// Mesa reads these when EGL is first used, and the fixture's lifecycle manager runs the log's
// threads before the body: they are removed in the test's fresh process before its fixture.
[[maybe_unused]] const bool noPlatformOrDisplay =
    freshProcessEnvironment("EglBackendTest.WithoutPlatformOrDisplayTheFactoryLogsOneErrorAndGivesNothing", [] {
        for (const char* name : {"EGL_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            unsetEnv(name);
    });

TEST_F(EglBackendTest, WithoutPlatformOrDisplayTheFactoryLogsOneErrorAndGivesNothing)
{
    inFreshProcess([&] {
        EXPECT_EQ(makeEGLNoDisplayBackend(alm), nullptr);
        std::vector<std::string> errors;
        // Gathers the errors alone and compares the whole list, which pins their number and
        // wording at once while leaving warnings and debug lines free.
        for (const auto& [level, text] : log->messages())
            if (level == LogLevel::Error)
                errors.push_back(text);
        EXPECT_EQ(errors, std::vector<std::string>{"Unable to intialize egl display: EGL_NOT_INITIALIZED"});
        // A failed initialisation must not leave a hold behind, or the count for this display
        // would stay above zero for the rest of the process.
        EXPECT_EQ(EGLResources::displayHolds(::eglGetDisplay(EGL_DEFAULT_DISPLAY)), 0);
    });
}

// Destroying one EGL backend used to terminate the display that every EGL backend shares.
TEST_F(EglBackendTest, DestroyingOneOfTwoBackendsLeavesTheOtherDrawing)
{
    auto first = makeHeadless();
    auto second = makeHeadless();
    ASSERT_TRUE(first && second);
    // EGL returns the same handle each time for the same native display, so this is the display
    // both backends hold, and the count can be asked for by handle.
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EXPECT_EQ(EGLResources::displayHolds(display), 2);
    // The first backend draws before it goes, so a context that has really been used is the one
    // being destroyed.
    EXPECT_EQ(clearAndReadBack(*first, kBlue), kBlue);
    first.reset();
    EXPECT_EQ(EGLResources::displayHolds(display), 1);
    // The proof that the display survived: after an eglTerminate the second backend's context and
    // surface would no longer be usable.
    EXPECT_EQ(clearAndReadBack(*second, kRed), kRed);
    // The other order: the display goes with the last holder.
    second.reset();
    EXPECT_EQ(EGLResources::displayHolds(display), 0);
    // Starts again from zero holds, so the display has to be initialised anew after the last
    // holder let it go.
    auto third = makeHeadless();
    ASSERT_TRUE(third);
    EXPECT_EQ(clearAndReadBack(*third, kBlue), kBlue);
    for (const auto& [level, text] : log->messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

TEST_F(EglBackendTest, FailedSetUpReleasesItsHoldWithoutTerminatingTheDisplayOfOthers)
{
    auto backend = makeHeadless();
    ASSERT_TRUE(backend);
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    // A surface maker that makes nothing fails the set-up after the display was initialised.
    EGLResources failed = initializeEGL(display, EGL_PBUFFER_BIT,
                                        [](EGLResources&, EGLConfig, const std::string&) { return "makeNothing"; },
                                        nullptr);
    // The caller sees a failure as empty resources, not as an exception.
    EXPECT_TRUE(failed.empty());
    // Back to the working backend's single hold: the failed set-up gave up its own and no more.
    EXPECT_EQ(EGLResources::displayHolds(display), 1);
    EXPECT_EQ(clearAndReadBack(*backend, kRed), kRed);
    ASSERT_FALSE(log->messages().empty());
    EXPECT_EQ(log->messages().back().first, LogLevel::Error);
    // Finding the prefix at position 0 means the line starts with it. The text a surface maker
    // returns names its call in the error; the EGL code that follows is left open.
    EXPECT_EQ(log->messages().back().second.rfind("makeNothing: ", 0), 0u) << log->messages().back().second;
}

TEST_F(EglBackendTest, NoDisplayOrAnUninitialisedOneIsReportedNotThrown)
{
    // The missing display is reported before the surface maker is needed, so a null one will do
    // here.
    EXPECT_TRUE(initializeEGL(EGL_NO_DISPLAY, EGL_PBUFFER_BIT, nullptr, nullptr).empty());
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    // Works only while nothing in the process has this display initialised, so the test makes no
    // backend before this line.
    EXPECT_EQ(getExtensions(display), "(error)");
    // Without a display the answer is the client extension list.
    EXPECT_NE(getExtensions(EGL_NO_DISPLAY).find("EGL_EXT_platform_base"), std::string::npos);
    std::vector<std::pair<LogLevel, std::string>> lines;
    // Debug lines are dropped, as their number isn't the point; the remaining two must come in the
    // order of the calls above.
    for (const auto& line : log->messages())
        if (line.first != LogLevel::Debug)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(LogLevel::Warning, std::string("Unable to get EGL display")));
    EXPECT_EQ(lines[1].first, LogLevel::Error);
    // The display's address in the middle changes from run to run, so just the start and the end
    // are compared. The end, "): EGL_NOT_INITIALIZED", has 3 + 19 = 22 characters.
    EXPECT_EQ(lines[1].second.rfind("eglQueryString(0x", 0), 0u) << lines[1].second;
    EXPECT_EQ(lines[1].second.substr(lines[1].second.size() - 22), "): EGL_NOT_INITIALIZED") << lines[1].second;
}

TEST_F(EglBackendTest, RequiredExtensionsMissingOnlyWarn)
{
    // The null pointer ends the list; without it the reader would run past the array.
    const char* const required[] = {"EGL_VEYR_no_such_extension", nullptr};
    EGLResources resources =
        initializeEGL(::eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_PBUFFER_BIT,
                      [](EGLResources& r, EGLConfig config, const std::string&) {
                          // Attributes are pairs of name and value closed by EGL_NONE. The maker
                          // stores its surface in the resources, and returns the name of the call
                          // for a possible error line.
                          const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
                          r.surface = ::eglCreatePbufferSurface(r.display(), config, size);
                          return "eglCreatePbufferSurface";
                      },
                      required);
    EXPECT_FALSE(resources.empty());
    EXPECT_NE(resources.context, EGL_NO_CONTEXT);
    int warnings = 0;
    // Adds 1 for a line with both this level and this exact text, so a warning repeated for the
    // same extension would show as 2.
    for (const auto& [level, text] : log->messages())
        warnings += level == LogLevel::Warning && text == "EGL_VEYR_no_such_extension not supported";
    EXPECT_EQ(warnings, 1);
}

TEST_F(EglBackendTest, ConstructionRefusesResourcesWithoutDisplayContextOrSurface)
{
    // Default resources hold nothing at all, the plainest case of the refusal.
    EXPECT_THROW(Backend_OGL_EGL(alm, EGLResources(), false, nullptr, glm::ivec2(0, 0), BackendType::NonHMD, DrmInfo()),
                 std::exception);
    EGLResources partial = setupEGL(Optional<unsigned long>());
    ASSERT_FALSE(partial.empty());
    ::eglDestroyContext(partial.display(), partial.context);
    // The handle is cleared as well as destroyed: the constructor then sees a missing context
    // while display and surface are still there, and the release doesn't destroy the same context
    // twice.
    partial.context = EGL_NO_CONTEXT;
    // The resources are moved in, so the failed construction has to release them; the hold count
    // below shows that it did.
    EXPECT_THROW(Backend_OGL_EGL(alm, std::move(partial), false, nullptr, glm::ivec2(0, 0), BackendType::NonHMD,
                                 DrmInfo()),
                 std::exception);
    // The refused resources were released with the failed construction.
    EXPECT_EQ(EGLResources::displayHolds(::eglGetDisplay(EGL_DEFAULT_DISPLAY)), 0);
}

TEST_F(EglBackendTest, FixedSizeWinsOverTheWindow)
{
    EGLResources resources = setupEGL(Optional<unsigned long>());
    // No window is given, and one dimension above zero is enough: (640, 0) comes back as it
    // stands, where the headless backend with (0, 0) has no size to offer.
    Backend_OGL_EGL backend(alm, std::move(resources), false, nullptr, glm::ivec2(640, 0), BackendType::Direct,
                            DrmInfo());
    EXPECT_EQ(backend.platformGetBackbufferSize(), glm::ivec2(640, 0));
    EXPECT_EQ(backend.constants().backendType, BackendType::Direct);
}

TEST_F(EglBackendTest, SwappingADestroyedSurfaceNamesTheErrorWithoutSeparator)
{
    auto backend = std::make_shared<SurfaceSwapBackend>(alm);
    EGLSurface& surface = backend->surface();
    // Kept so that it can be put back at the end; until then the backend holds a handle that is
    // already dead.
    const EGLSurface own = surface;
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    const EGLDisplay display = ::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLConfig config = nullptr;
    EGLint count = 0;
    // A successful call may still find no matching config, hence the check of the count as well.
    ASSERT_TRUE(::eglChooseConfig(display, attributes, &config, 1, &count) && count == 1);
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    const EGLSurface doomed = ::eglCreatePbufferSurface(display, config, size);
    ASSERT_NE(doomed, EGL_NO_SURFACE);
    ::eglDestroySurface(display, doomed);
    // Destroyed while not current on any thread, the surface is gone at once and the handle is
    // stale, which is what makes the swap fail with EGL_BAD_SURFACE. Everything that could end the
    // test early lies before this line, while the backend still has its own surface.
    surface = doomed;
    // The message and the error's name are joined without a space, and the expected text fixes
    // that form.
    EXPECT_EQ(thrownText([&] { backend->platformPresentBackbuffer(); }), "unable to swap buffersEGL_BAD_SURFACE");
    // Must come before the backend goes out of scope, so that it releases the surface it created.
    surface = own;
}

TEST_F(EglBackendTest, HooksThatCannotWorkHere)
{
    auto backend = makeHeadless();
    ASSERT_TRUE(backend);
    // The hook takes a GlContext, which a render job provides. The exception is caught inside the
    // job, so it doesn't have to pass through the job's own handling.
    Base_OGL(*backend).glRenderVoid([&](GlContext& gl) {
        EXPECT_EQ(thrownText([&] {
                      backend->platformCreateSharedRenderTexture(gl, glm::ivec2(64, 64), SharedTextureAccess::ReadWrite,
                                                                 RenderTargetOptions(), TextureSharingOptions());
                  }),
                  "EGL Not implemented");
    });
    // Zeroed first, so the hook doesn't read indeterminate values. The call passes if it returns
    // without throwing.
    Veyr_GLTexture texture{};
    backend->fillCompositorTexture(texture);
}

// The release used to name no display, which EGL refuses: the context stayed on the thread.
TEST_F(EglBackendTest, ClearCurrentReleasesTheContextFromTheThreadAndTheNextJobTakesItAgain)
{
    auto backend = makeHeadless();
    ASSERT_TRUE(backend);
    EXPECT_EQ(clearAndReadBack(*backend, kBlue), kBlue);
    // The draw ran on this thread and left its context current here, which gives the release below
    // something to release.
    const EGLContext context = ::eglGetCurrentContext();
    ASSERT_NE(context, EGL_NO_CONTEXT);
    backend->platformClearCurrent();
    EXPECT_EQ(::eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(::eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    // Releasing what is not current is no failure either.
    backend->platformClearCurrent();
    EXPECT_EQ(clearAndReadBack(*backend, kRed), kRed);
    // The same handle as before: the next job made the old context current again and didn't create
    // a new one.
    EXPECT_EQ(::eglGetCurrentContext(), context);
    for (const auto& [level, text] : log->messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

TEST_F(EglBackendTest, BackendsMadeAndDestroyedInALoopLeaveNoDescriptor)
{
    // A round made and thrown away first, so descriptors that the libraries open once and keep for
    // the process are already in the baseline.
    makeHeadless().reset();
    const size_t before = openDescriptors();
    for (int i = 0; i < 4; ++i) {
        auto backend = makeHeadless();
        ASSERT_TRUE(backend);
        EXPECT_EQ(clearAndReadBack(*backend, kBlue), kBlue);
    }
    // Polled, and a bound: a descriptor another thread holds for a moment (the log's
    // reconnection, the driver's cache) at either count is no leak; one kept per round stays.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
        << openDescriptors() << " descriptors, " << before << " before";
    // Asked after the last backend is gone: destroying it must also have released its context from
    // this thread.
    EXPECT_EQ(::eglGetCurrentContext(), EGL_NO_CONTEXT);
}

// A context left current on a thread that ended used to be only marked for destruction when its
// backend went on another thread: every round kept a context and its memory for good.
TEST_F(EglBackendTest, ABackendUsedOnAThreadThatEndedLeavesNothingWhenDestroyedElsewhere)
{
    // Real pixels to upload, so every round gives the context a texture with memory behind it.
    // Filled with a fixed value so that no uninitialised bytes are read.
    Image picture;
    picture.allocate(ImageFormat::RGBA32, {64, 64}, 1, 1);
    std::memset(picture.getData(0, 0), 0x7f, picture.bytesPerLayer(0));
    // Made and used on a worker, which ends with the context still current there.
    auto round = [&] {
        // Declared outside the worker, so the backend outlives the thread that made it and is
        // destroyed on the test's thread.
        std::shared_ptr<Backend_OGL_EGL> backend;
        std::thread worker([&] {
            backend = makeHeadless();
            // The worker just skips a failed creation; the check follows on the test's thread,
            // where the join has also made its write to backend visible.
            if (backend)
                backend->createTexture()->load(picture);
        });
        worker.join();
        // Leaves the lambda, not the test: a failed round is recorded and the next one still runs.
        ASSERT_TRUE(backend);
        backend.reset();
    };
    // Two rounds before measuring let what is allocated once per process, such as driver caches,
    // settle into the baseline.
    round();
    round();
    const size_t descriptors = openDescriptors();
    const size_t threads = threadCountOf();
    const size_t heap = heapInUse();
    for (int i = 0; i < 20; ++i)
        round();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
        << openDescriptors() << " descriptors, " << descriptors << " before";
    // Polled: under emulation a joined thread can stay listed for a while.
    EXPECT_TRUE(eventually([&] { return threadCountOf() <= threads; })) << threadCountOf() << " threads, " << threads
                                                                     << " before";
    // The minimum keeps the unsigned difference from wrapping when the heap has shrunk: 50 MB
    // before and 53 now gives 3, while 50 before and 45 now gives 45 - 45 = 0.
    const size_t grown = heapInUse() - std::min(heap, heapInUse());
    // The bound is 8 MiB. Contexts that stayed would add up to about 60 MB over the 20 rounds, so
    // it tells the two cases apart and still leaves room for the allocator's own noise.
    EXPECT_LT(grown, size_t(8) << 20) << "bytes kept over 20 rounds (about 3 MB a round when the contexts stay)";
    for (const auto& [level, text] : log->messages())
        EXPECT_NE(level, LogLevel::Error) << text;
}

TEST_F(EglBackendTest, CandidateTableAndNoDisplaySelectionGiveTheHeadlessBackend)
{
    // Vulkan is asked for below along with OpenGL; disabled for this scope, it can't be chosen,
    // and the result doesn't depend on the machine's drivers.
    const ScopedConfig<ConfigKeys::disableVulkan> disabled(true);
    auto fromTable = backendCandidates().makeEGLNoDisplayBackend(alm);
    ASSERT_TRUE(dynamic_cast<Backend_OGL_EGL*>(fromTable.get()));
    // Released before the second selection, so that one has to set up the display by itself.
    fromTable.reset();
    auto selected = IRenderingBackend::createNoDisplayBackend(
        alm, AdapterId(), FlagSet<GraphicsAPI>{GraphicsAPI::Vulkan, GraphicsAPI::OpenGL});
    ASSERT_TRUE(dynamic_cast<Backend_OGL_EGL*>(selected.get()));
    EXPECT_EQ(selected->constants().backendType, BackendType::NonHMD);
    EXPECT_EQ(selected->constants().flipTextureY, 1u);
}

// Codes with a known name give that name, all others their decimal number. 0x300F lies directly
// behind the last of the consecutive codes and comes out as 12303, which catches a range check
// that is one too wide; -7 shows that the sign is kept.
TEST(EGLErrorTest, NamesKnownCodesAndNumbersTheRest)
{
    const struct {
        EGLint code;
        const char* text;
    } cases[] = {
        {0x3000, "EGL_SUCCESS"},           {0x3001, "EGL_NOT_INITIALIZED"},    {0x3002, "EGL_BAD_ACCESS"},
        {0x3003, "EGL_BAD_ALLOC"},         {0x3004, "EGL_BAD_ATTRIBUTE"},      {0x3005, "EGL_BAD_CONFIG"},
        {0x3006, "EGL_BAD_CONTEXT"},       {0x3007, "EGL_BAD_CURRENT_SURFACE"}, {0x3008, "EGL_BAD_DISPLAY"},
        {0x3009, "EGL_BAD_MATCH"},         {0x300A, "EGL_BAD_NATIVE_PIXMAP"},  {0x300B, "EGL_BAD_NATIVE_WINDOW"},
        {0x300C, "EGL_BAD_PARAMETER"},     {0x300D, "EGL_BAD_SURFACE"},        {0x300E, "EGL_CONTEXT_LOST"},
        {0x321B, "EGL_BAD_STREAM"},        {12345, "eglError(12345)"},         {-7, "eglError(-7)"},
        {0x300F, "eglError(12303)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(EGLError{c.code}), c.text);
        // The same text must come out when the error is streamed into an exception, so both ways
        // of printing it are held to one table.
        EXPECT_EQ(thrownText([&] { Details::ThrowStream("x: ") << EGLError{c.code}; }), std::string("x: ") + c.text);
    }
}

// Answers any name with its own address: a non-null value that is easy to recognise and is
// compared, not called as the function asked for.
EglProc answerEverything(const char*) { return reinterpret_cast<EglProc>(&answerEverything); }

TEST(EglProcAddressTest, LooksUpThroughEglUnlessAHookAnswers)
{
    // Done before the first lookup, so that EGL is used on the surfaceless platform.
    chooseSurfacelessEgl();
    EXPECT_NE(eglProcAddress("glGetString"), nullptr);
    {
        // The hook is in force for this block; its destructor puts the previous lookup back.
        EglProcLookupHook hook(&answerEverything);
        EXPECT_EQ(eglProcAddress("glImportMemoryFdEXT"), reinterpret_cast<EglProc>(&answerEverything));
        // The replaced lookup stays reachable through the hook, so a hook can answer some names
        // itself and pass on the rest.
        EXPECT_NE(hook.original()("glGetString"), nullptr);
    }
    // Shows that the hook's answers ended with its scope and weren't kept for later lookups.
    EXPECT_NE(eglProcAddress("glGetString"), reinterpret_cast<EglProc>(&answerEverything));
}

} // namespace
