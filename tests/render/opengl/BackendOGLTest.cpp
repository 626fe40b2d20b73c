// ctest-labels: gl
// The OpenGL backend core on llvmpipe: GL jobs, the borrowed context's state, the application's
// state around our work, set-up and the back buffer size rule.
#include "render/RecordingBackend.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"
#include "render/image/Image.h"
#include "support/Thrown.h"
#include "support/ScopedConfig.h"

#include <cstdlib>
#include <optional>
#include <typeinfo>

namespace {

using Veyr::Base_OGL;
using Veyr::GlContext;
using Veyr::GlState;
using VeyrTest::describe;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;
using VeyrTest::readLiveGlState;
using VeyrTest::thrownText;

using BackendOGLTest = GlBackendFixture;

// A job started while a job of the same backend runs is handed the running GlContext, so three
// levels of nesting raise counts.makeCurrent by one and the three pointers are equal.
TEST_F(BackendOGLTest, NestedJobsRunOnTheRunningContextWithoutMakingItCurrentAgain)
{
    auto backend = makeOwned();
    // Set-up has already made the context current, so the test compares against a count taken
    // after makeOwned, not against zero.
    const int before = backend->counts.makeCurrent;
    GlContext* outer = nullptr;
    GlContext* inner = nullptr;
    GlContext* innermost = nullptr;
    backend->job([&](GlContext& gl) {
        outer = &gl;
        backend->job([&](GlContext& gl2) {
            inner = &gl2;
            backend->job([&](GlContext& gl3) { innermost = &gl3; });
        });
    });
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(innermost, outer);
    EXPECT_EQ(backend->counts.makeCurrent, before + 1);

    // The context stays current after the job; the next outermost job makes it current anyway.
    EXPECT_TRUE(backend->egl().isCurrent());
    EXPECT_EQ(backend->counts.clearCurrent, 0);
    backend->job([](GlContext&) {});
    EXPECT_EQ(backend->counts.makeCurrent, before + 2);
}

// The record of a running job has to go when a job ends by an exception. If it stayed, the next
// outermost job would pass for a nested one and makeCurrent would stay at its old count. The cases
// share one backend, so each starts from what the one before left behind.
TEST_F(BackendOGLTest, AFailedJobLeavesNoRunningContextSoTheNextJobStartsAfresh)
{
    auto backend = makeOwned();
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"throwing job", [&] { backend->job([](GlContext&) { throw std::runtime_error("draw failed"); }); },
         "draw failed"},
        {"throwing nested job",
         [&] { backend->job([&](GlContext&) { backend->job([](GlContext&) { throw std::runtime_error("nested"); }); }); },
         "nested"},
        {"make-current failure",
         [&] {
             // Makes the switch to the context fail before the job's body is entered; the body
             // holds ADD_FAILURE to prove that. The flag stays set until the loop clears it after
             // the run.
             backend->failMakeCurrent = true;
             backend->job([](GlContext&) { ADD_FAILURE() << "job ran without a current context"; });
         },
         "eglMakeCurrent failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownText(c.run), c.expected);
        backend->failMakeCurrent = false;
        // Counted after the failed run, so attempts made during that run do not enter the sum.
        const int before = backend->counts.makeCurrent;
        GlContext* outer = nullptr;
        GlContext* inner = nullptr;
        // The probe has two levels: one more makeCurrent shows that the outer job counted as
        // outermost, and equal pointers show that nesting works again after the failure.
        backend->job([&](GlContext& gl) {
            outer = &gl;
            backend->job([&](GlContext& gl2) { inner = &gl2; });
        });
        EXPECT_EQ(backend->counts.makeCurrent, before + 1);
        EXPECT_EQ(inner, outer);
    }
    // An empty std::function throws std::bad_function_call when called. The job after it must
    // again add one to makeCurrent, as after the other failures.
    EXPECT_THROW(backend->job(nullptr), std::bad_function_call);
    const int before = backend->counts.makeCurrent;
    backend->job([](GlContext&) {});
    EXPECT_EQ(backend->counts.makeCurrent, before + 1);
}

// On a borrowed context the application may bind things between two jobs, so the cache has to be
// taken from the live state when a job starts. Here the cache would still say 3 while 7 is bound;
// the wanted 3 would look bound already, and a bind skipped for that reason would leave 7 in
// place.
TEST_F(BackendOGLTest, BorrowedContextSeesWhatTheApplicationBoundAndRebindsWhatTheDrawWants)
{
    auto backend = makeBorrowed();
    RawGl app;
    // A reference to the backend's own next state: texture[0] stays 3 for both jobs, and only the
    // application's bind in between changes what is live.
    GlState& next = Base_OGL(*backend).nextState();
    next.texture[0] = 3;
    backend->job([&](GlContext& gl) { Veyr::setGlState(gl, next); });
    EXPECT_EQ(app.integer(GL_TEXTURE_BINDING_2D), 3);

    // The application between two submissions.
    app.glBindTexture(GL_TEXTURE_2D, 7);
    backend->job([&](GlContext& gl) {
        // Read before setGlState, which changes the binding: at this point the cache must show the
        // application's 7.
        EXPECT_EQ(backend->cache().texture[0], 7u);
        Veyr::setGlState(gl, next);
    });
    EXPECT_EQ(app.integer(GL_TEXTURE_BINDING_2D), 3);
}

// The order is the contract: cacheState saves what the application has set, jobs then change the
// context freely, and restoreState brings the saved values back. The application's values are set
// away from GL's defaults first, so a field that is merely reset to its default shows up as a
// difference.
TEST_F(BackendOGLTest, RestoreStatePutsBackTheApplicationsState)
{
    auto backend = makeBorrowed();
    RawGl app;
    app.glEnable(GL_BLEND);
    app.glBlendFunc(GL_ONE, GL_ZERO);
    GLuint framebuffer = 0;
    app.glGenFramebuffers(1, &framebuffer);
    app.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    app.glUseProgram(app.linkedProgram());
    app.glBindTexture(GL_TEXTURE_2D, app.makeTexture(GL_TEXTURE_2D));
    app.glBindTexture(GL_TEXTURE_CUBE_MAP, app.makeTexture(GL_TEXTURE_CUBE_MAP));
    app.glBindTexture(GL_TEXTURE_RECTANGLE, app.makeTexture(GL_TEXTURE_RECTANGLE));
    // Four different numbers, so components that were swapped or dropped in saving or restoring
    // would show.
    app.glViewport(1, 2, 30, 40);
    GLuint vao = 0;
    app.glGenVertexArrays(1, &vao);
    app.glBindVertexArray(vao);
    // An independent snapshot read from GL before cacheState, so the final comparison does not
    // rest on what the backend itself saved.
    const GlState application = readLiveGlState();

    backend->cacheState();
    // Our drawing differs in every field.
    GlState ours;
    ours.viewport = {0, 0, 128, 128};
    backend->job([&](GlContext& gl) { Veyr::setGlState(gl, ours); });
    // Proves that the drawing really replaced the application's state. Without this a restoreState
    // that did nothing could pass the last check.
    ASSERT_EQ(describe(readLiveGlState()), describe(ours));

    backend->restoreState();
    EXPECT_EQ(describe(readLiveGlState()), describe(application));
}

// An application may delete the program it uses; GL keeps it until another is used, which our
// drawing does. Putting its name back would fail, leave a GL error and keep our program in use.
TEST_F(BackendOGLTest, RestoreAfterTheApplicationDeletedItsProgramInUseLeavesNoProgramAndNoError)
{
    auto backend = makeBorrowed();
    RawGl app;
    const GLuint deleted = app.linkedProgram();
    app.glUseProgram(deleted);
    app.glDeleteProgram(deleted);
    // GL only marks a program in use for deletion, so its name is still reported as current, and
    // that is the name cacheState finds.
    ASSERT_EQ(app.integer(GL_CURRENT_PROGRAM), static_cast<GLint>(deleted));
    const GLuint ours = app.linkedProgram();

    backend->cacheState();
    // Using another program ends the last use of the deleted one, and GL now frees it. When
    // restoreState runs, the saved name no longer stands for a program.
    backend->job([&](GlContext& gl) { gl.useProgram(ours); });
    backend->restoreState();
    EXPECT_EQ(app.integer(GL_CURRENT_PROGRAM), 0);
    // glGetError also clears the flag it returns, so the same check at the end of the test speaks
    // for the second round alone.
    EXPECT_EQ(app.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // A program the application still holds comes back as before.
    const GLuint kept = app.linkedProgram();
    app.glUseProgram(kept);
    backend->cacheState();
    backend->job([&](GlContext& gl) { gl.useProgram(ours); });
    backend->restoreState();
    EXPECT_EQ(app.integer(GL_CURRENT_PROGRAM), static_cast<GLint>(kept));
    EXPECT_EQ(app.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// There is room for one saved state: cacheState throws while it is taken, restoreState throws
// while it is empty and empties it on success.
TEST_F(BackendOGLTest, CacheAndRestoreAlternateAndASecondCacheKeepsTheFirstSave)
{
    auto backend = makeBorrowed();
    RawGl app;
    EXPECT_EQ(thrownText([&] { backend->restoreState(); }), "RestoreState called with no cache");

    app.glBindTexture(GL_TEXTURE_2D, 7);
    backend->cacheState();
    app.glBindTexture(GL_TEXTURE_2D, 9);
    // The refused call must not touch the save. Texture 7 was bound at the first cacheState and 9
    // at this one, so the restore below has to give 7.
    EXPECT_EQ(thrownText([&] { backend->cacheState(); }), "CacheState called with existing cache");

    backend->restoreState();
    EXPECT_EQ(app.integer(GL_TEXTURE_BINDING_2D), 7);
    EXPECT_EQ(thrownText([&] { backend->restoreState(); }), "RestoreState called with no cache");
}

TEST_F(BackendOGLTest, InitGlLogsVersionAndExtensionsAndTurnsOnDebugOutputWhenConfigured)
{
    struct Case {
        const char* setting; // OPENGL_ENABLE_DEBUG_OUTPUT in the configuration store, null: not stored
        bool debugOutput;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"true", true}, Case{"false", false}}) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        // Left empty for the unset case, so that nothing is stored and the built-in default
        // decides; the expected result is then no debug output.
        std::optional<VeyrTest::ScopedConfig<Veyr::ConfigKeys::openglEnableDebugOutput>> setting;
        if (c.setting)
            setting.emplace(std::string(c.setting) == "true");
        // Drops the messages of the round before, so the counts of exactly one version line and at
        // most one debug line belong to this backend.
        log->clear();
        auto backend = makeOwned();
        // The setting is withdrawn once the backend exists. The checks below therefore show what
        // was read during its set-up.
        setting.reset();

        // initGL leaves the backend's context current: the checks below read it.
        ASSERT_TRUE(backend->egl().isCurrent());
        RawGl gl;
        const std::string version = reinterpret_cast<const char*>(gl.glGetString(GL_VERSION));
        std::vector<std::string> versionLines;
        // rfind with start position 0 can match only at the beginning of the text, so this picks
        // the lines that start with the prefix.
        for (const auto& line : log->messages())
            if (line.second.rfind("GL Version: ", 0) == 0) {
                EXPECT_EQ(line.first, Veyr::LogLevel::Debug);
                versionLines.push_back(line.second);
            }
        ASSERT_EQ(versionLines.size(), 1u);
        EXPECT_EQ(versionLines[0], "GL Version: " + version + "\n" + gl.extensions());
        EXPECT_EQ(log->count("Enabled GL debug output"), c.debugOutput ? 1u : 0u);
        EXPECT_EQ(gl.glIsEnabled(GL_DEBUG_OUTPUT) == GL_TRUE, c.debugOutput);

        // The cache and the next state start from the live state, not from the defaults.
        EXPECT_EQ(describe(backend->cache()), describe(readLiveGlState()));
        EXPECT_EQ(describe(Base_OGL(*backend).nextState()), describe(readLiveGlState()));
        // GL sets the viewport to the surface's size when a context is first made current. Finding
        // the width here shows that the cache was read from the context.
        EXPECT_EQ(backend->cache().viewport[2], VeyrTest::kEglSurfaceSize);
    }
}

// A plain substring search is not enough: a match counts only if it is bounded on both sides by a
// space or an end of the list.
TEST(GlCheckExtension, MatchesWholeSpaceSeparatedWordsOnly)
{
    struct Case {
        const char* list;
        const char* name;
        bool found;
    };
    // "GL_EXT_foob" matches the start of "GL_EXT_foobar", but an "a" follows, so it is not found.
    // "EXT_foo" fails on the other side, since an underscore precedes it.
    const Case cases[] = {
        {"GL_EXT_foo GL_EXT_foobar", "GL_EXT_foob", false},
        {"GL_EXT_foo GL_EXT_foobar", "GL_EXT_foobar", true},
        {"GL_EXT_foo GL_EXT_foobar", "GL_EXT_foo", true},
        {"GL_EXT_foo GL_EXT_foobar", "EXT_foo", false},
        {"GL_EXT_foobar GL_EXT_foo", "GL_EXT_foo", true}, // found after a match inside a longer word
        {"GL_EXT_foobar", "GL_EXT_foo", false},
        {"", "GL_EXT_foo", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Veyr::glCheckExtension(c.list, c.name), c.found) << '"' << c.list << "\" / " << c.name;
}

// Both axes must be at least one pixel: -1 x 600 and 600 x 0 each have one good axis and still
// give a null back buffer.
TEST_F(BackendOGLTest, ABackBufferSizeBelowOnePixelMeansNoBackBuffer)
{
    auto backend = makeOwned();
    for (glm::ivec2 size : {glm::ivec2(0, 0), glm::ivec2(-1, 600), glm::ivec2(600, 0)}) {
        SCOPED_TRACE(testing::Message() << size.x << " x " << size.y);
        backend->backbufferSize = size;
        // Each attempt has to ask the platform for the size exactly once, so a window that changes
        // its size is seen at the next attempt.
        const int asked = backend->counts.backbufferSize;
        EXPECT_EQ(backend->createBackbufferImpl(), nullptr);
        EXPECT_EQ(backend->counts.backbufferSize, asked + 1);
    }
}

TEST_F(BackendOGLTest, TheBaseBackBufferSizeIsTheWindowsContentSize)
{
    Veyr::WindowCreateParams params;
    params.size = glm::ivec2(640, 480);
    auto windowed = makeOwned(Veyr::BackendType::NonHMD, std::make_unique<Veyr::NullWindow>(params));
    EXPECT_EQ(windowed->platformGetBackbufferSize(), glm::ivec2(640, 480));
    // With no window given the size is 0 x 0, and the rule for sizes below one pixel turns that
    // into no back buffer.
    auto headless = makeOwned();
    EXPECT_EQ(headless->platformGetBackbufferSize(), glm::ivec2(0, 0));
    EXPECT_EQ(headless->createBackbufferImpl(), nullptr);
}

TEST_F(BackendOGLTest, EveryOpenGlBackendFlipsTextureRows)
{
    auto backend = makeOwned(Veyr::BackendType::Extended);
    EXPECT_EQ(backend->constants().flipTextureY, 1u);
    EXPECT_EQ(backend->constants().backendType, Veyr::BackendType::Extended);
}

TEST_F(BackendOGLTest, HandingOutObjectsNeedsABackendOwnedByASharedPointer)
{
    // Lives on the stack, so no shared pointer owns it and shared_from_this throws
    // std::bad_weak_ptr. Plain jobs need no such ownership.
    VeyrTest::TestBackendOGL unowned(alm);
    EXPECT_THROW(unowned.injectGpuFence(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.createMeshFromVertices({Veyr::Vertex{}}, {0}), std::bad_weak_ptr);
    // Its jobs still run.
    bool ran = false;
    unowned.job([&](GlContext&) { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(BackendOGLTest, GlObjectsRefuseABackendOfAnotherKind)
{
    auto recording = std::make_shared<VeyrTest::RecordingBackend>(alm, Veyr::BackendType::NonHMD);
    const std::shared_ptr<Veyr::IMesh> mesh = recording->createMeshFromVertices({}, {});
    // The mesh comes from a backend that is not an OpenGL one, so the cast to the OpenGL type
    // throws at construction, before GL is called.
    EXPECT_THROW(Base_OGL{*mesh}, std::bad_cast);
    EXPECT_THROW(Veyr::GlResource<Veyr::GlResourceType::Buffer>{recording}, std::bad_cast);
}

TEST_F(BackendOGLTest, TwoBackendsOnOneThreadEachMakeTheirOwnContextCurrent)
{
    auto first = makeOwned();
    auto second = makeOwned();
    // With one common context the loop below would pass whatever the jobs did.
    ASSERT_NE(first->egl().context(), second->egl().context());
    // The first backend comes round again because its context was current before and has been
    // displaced since; having made it current once must not count.
    for (auto* backend : {first.get(), second.get(), first.get()}) {
        EGLContext seen = EGL_NO_CONTEXT;
        backend->job([&](GlContext&) { seen = ::eglGetCurrentContext(); });
        EXPECT_EQ(seen, backend->egl().context());
    }
}

// A job of another backend started inside a job (the release of that backend's texture, a call
// of its own) used to leave its context current: the rest of the outer job ran there.
TEST_F(BackendOGLTest, AJobOfAnotherBackendInsideAJobGivesTheContextBackWhenItEnds)
{
    Veyr::Image picture;
    picture.allocate(Veyr::ImageFormat::RGBA32, {2, 2}, 1, 1);
    RawGl raw;
    struct Case {
        const char* name;
        bool firstBorrowed, secondBorrowed; // both borrowed: one context under two backends
        bool release;                       // else a job of the second backend's own
    };
    const Case cases[] = {
        {"release, two contexts", false, false, true},
        {"nested call, two contexts", false, false, false},
        {"release, the inner one borrowed", false, true, true},
        {"release, one borrowed context", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = c.firstBorrowed ? makeBorrowed() : makeOwned();
        auto second = c.secondBorrowed ? makeBorrowed() : makeOwned();
        std::shared_ptr<Veyr::ITexture> foreign = second->createTexture();
        // Loading gives the texture a GL name in the second backend's context, so releasing it has
        // something to delete there.
        foreign->load(picture);
        first->job([&](GlContext&) {
            if (c.release)
                foreign.reset();
            else
                second->job([&](GlContext& gl) { gl.bindTexture(Veyr::GlTexType::Tex2D, gl.genTexture()); });
            // Checked while the outer job is still running: the context must be back as soon as
            // the inner job ends. With one borrowed context this holds trivially, and the cache
            // check below carries that case.
            EXPECT_EQ(::eglGetCurrentContext(), first->egl().context());
            auto own = std::dynamic_pointer_cast<Veyr::Texture_OGL>(first->createTexture());
            own->load(picture);
            // glIsTexture asks the current context, so this shows that a texture made in the rest
            // of the outer job landed where the first backend works.
            EXPECT_EQ(raw.glIsTexture(*own->texture.id), GL_TRUE);
            // The inner job may have changed bindings in a context both backends use, so the first
            // backend's cache must match the live state again, not the state from before the
            // interruption.
            EXPECT_EQ(describe(first->cache()), describe(readLiveGlState()));
        });
        for (auto* backend : {first.get(), second.get()})
            backend->job([&](GlContext&) { EXPECT_EQ(describe(backend->cache()), describe(readLiveGlState())); });
    }
}

// When the interrupted job's context could not be made current again (its display lost), the
// rest of that job used to run in the context of the backend whose job had interrupted it.
TEST_F(BackendOGLTest, AnInterruptedJobWhoseContextCannotComeBackRunsInNoOtherContext)
{
    auto first = makeOwned();
    auto second = makeOwned();
    EGLContext after = EGL_NO_CONTEXT;
    first->job([&](GlContext&) {
        // Set inside the running job, after its own switch has succeeded, so the failure strikes
        // when the second backend's job ends and the first context should return.
        first->failMakeCurrent = true;
        second->job([](GlContext&) {});
        after = ::eglGetCurrentContext();
    });
    first->failMakeCurrent = false;
    // No context at all is the wanted outcome: the rest of the job then cannot change objects of
    // the second backend. The failure is logged and not thrown, so the outer job runs on to its
    // end.
    EXPECT_EQ(after, EGL_NO_CONTEXT);
    EXPECT_TRUE(log->contains(Veyr::LogLevel::Error,
                              "OpenGLBackend: unable to make the running job's context current again: "
                              "eglMakeCurrent failed"));
}

} // namespace

namespace {

// A job of the first backend inside a job of the second inside a job of the first: used to run
// on the second's context, where releasing the first's texture deleted the second's of the same
// name and left the first's alive.
TEST_F(BackendOGLTest, AJobInsideAnotherBackendsJobInsideItsOwnRunsOnItsOwnContext)
{
    Veyr::Image picture;
    picture.allocate(Veyr::ImageFormat::RGBA32, {2, 2}, 1, 1);
    RawGl raw;
    struct Case {
        const char* name;
        bool firstBorrowed, secondBorrowed;
    };
    const Case cases[] = {
        {"two contexts of their own", false, false},
        {"the first on the application's context", true, false},
        {"the second on the application's context", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = c.firstBorrowed ? makeBorrowed() : makeOwned();
        auto second = c.secondBorrowed ? makeBorrowed() : makeOwned();
        auto own = std::dynamic_pointer_cast<Veyr::Texture_OGL>(first->createTexture());
        auto foreign = std::dynamic_pointer_cast<Veyr::Texture_OGL>(second->createTexture());
        own->load(picture);
        foreign->load(picture);
        // Names are copied now because the texture objects are released later. Separate contexts
        // number their textures independently, so both names may be the same number.
        const unsigned ownName = *own->texture.id;
        const unsigned foreignName = *foreign->texture.id;
        EGLContext inInnermost = EGL_NO_CONTEXT, inSecondAfter = EGL_NO_CONTEXT, inFirstAfter = EGL_NO_CONTEXT;
        first->job([&](GlContext&) {
            second->job([&](GlContext&) {
                first->job([&](GlContext&) {
                    inInnermost = ::eglGetCurrentContext();
                    // Releases the first backend's texture at the deepest level, where its own
                    // context must be current. GL also resets a binding of a deleted texture to 0,
                    // which the cache check after it has to reflect.
                    own.reset();
                    EXPECT_EQ(describe(first->cache()), describe(readLiveGlState()));
                });
                // Leaving the jobs must undo the switches one level at a time: back to the second
                // context here, then to the first one below.
                inSecondAfter = ::eglGetCurrentContext();
                EXPECT_EQ(describe(second->cache()), describe(readLiveGlState()));
            });
            inFirstAfter = ::eglGetCurrentContext();
            EXPECT_EQ(describe(first->cache()), describe(readLiveGlState()));
        });
        EXPECT_EQ(inInnermost, first->egl().context());
        EXPECT_EQ(inSecondAfter, second->egl().context());
        EXPECT_EQ(inFirstAfter, first->egl().context());
        // A name has meaning only in its own context, so each is checked in a job of its own
        // backend. A deletion in the wrong context would show twice: the second's texture gone and
        // the first's still alive.
        second->job([&](GlContext&) { EXPECT_EQ(raw.glIsTexture(foreignName), GL_TRUE) << "the second's texture"; });
        first->job([&](GlContext&) { EXPECT_EQ(raw.glIsTexture(ownName), GL_FALSE) << "the first's texture"; });
        foreign.reset();
    }
}

} // namespace
