// ctest-labels: gl
// The GL state cache on llvmpipe: cached operations reach GL only on a change, deletions keep the
// cache true, and the whole-state functions read, apply and check the live state.
#include "GlCallRecorder.h"
#include "GlContextFixture.h"

#include <functional>

namespace {

using Veyr::GlContext;
using Veyr::GlEnableKey;
using Veyr::GlState;
using Veyr::GlTexType;
using VeyrTest::GlCallRecorder;
using VeyrTest::sameState;
using VeyrTest::thrownText;

class GlContextStateTest : public VeyrTest::GlContextFixture {
protected:
    // Every entry point a cached operation can call, recorded.
    GlCallRecorder<&GL::glEnable> enables;
    GlCallRecorder<&GL::glDisable> disables;
    GlCallRecorder<&GL::glBindFramebuffer> framebufferBinds;
    GlCallRecorder<&GL::glUseProgram> programUses;
    GlCallRecorder<&GL::glBindTexture> textureBinds;
    GlCallRecorder<&GL::glViewport> viewports;
    GlCallRecorder<&GL::glBindVertexArray> vertexArrayBinds;
    GlCallRecorder<&GL::glBlendFunc> blendFuncs;

    size_t stateCalls() const
    {
        return enables.count() + disables.count() + framebufferBinds.count() + programUses.count() +
               textureBinds.count() + viewports.count() + vertexArrayBinds.count() + blendFuncs.count();
    }

    // A state unlike the fresh context's in every field, over real objects.
    GlState everyFieldChanged()
    {
        GlState want = cache;
        want.enabledStates[0] = !cache.enabledStates[0];
        want.framebuffer = gl.genFramebuffer();
        want.program = linkedProgram();
        want.texture = {gl.genTexture(), gl.genTexture(), gl.genTexture()};
        want.viewport = {4, 8, 16, 32};
        want.vao = gl.genVertexArray();
        want.blendFunc = {GL_ONE, GL_ONE};
        return want;
    }
};

// Each cached operation: the same value twice makes one GL call; after the deletion of the bound
// name (or another value) the same value reaches GL again, and the cache still matches GL.
TEST_F(GlContextStateTest, CachedOperationsCallGlOnlyOnAChange)
{
    const unsigned framebuffer = gl.genFramebuffer();
    const unsigned program = linkedProgram();
    const unsigned vao = gl.genVertexArray();
    struct Case {
        const char* name;
        std::function<size_t()> calls;
        std::function<void()> set;
        std::function<void()> forget;
    };
    const Case cases[] = {
        {"texture", [&] { return textureBinds.count(); }, [&] { gl.bindTexture(GlTexType::Tex2D, 5); },
         [&] { gl.deleteTexture(5); }},
        {"framebuffer", [&] { return framebufferBinds.count(); }, [&] { gl.bindFramebuffer(framebuffer); },
         [&] { gl.deleteFramebuffer(framebuffer); }},
        {"program", [&] { return programUses.count(); }, [&] { gl.useProgram(program); },
         [&] { gl.deleteProgram(program); }},
        {"vertex array", [&] { return vertexArrayBinds.count(); }, [&] { gl.bindVertexArray(vao); },
         [&] { gl.deleteVertexArray(vao); }},
        {"viewport", [&] { return viewports.count(); }, [&] { gl.viewport({1, 2, 30, 40}); },
         [&] { gl.viewport({1, 2, 30, 41}); }},
        {"blend", [&] { return blendFuncs.count(); }, [&] { gl.blendFunc({GL_SRC_COLOR, GL_DST_COLOR}); },
         [&] { gl.blendFunc({GL_ONE, GL_ONE}); }},
        {"enable", [&] { return enables.count(); }, [&] { gl.setEnabled(GlEnableKey::Blend, true); },
         [&] { gl.setEnabled(GlEnableKey::Blend, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Binding a deleted name again is refused by GL, so each case starts from what GL holds.
        cache = fetchGlState(gl);
        const size_t before = c.calls();
        c.set();
        c.set();
        EXPECT_EQ(c.calls() - before, 1u);
        c.forget();
        EXPECT_NO_THROW(validateState(gl, cache));
        const size_t afterForget = c.calls();
        c.set();
        c.set();
        EXPECT_EQ(c.calls() - afterForget, 1u);
    }
}

// A deletion of a name that is not bound leaves the cached bindings alone.
TEST_F(GlContextStateTest, DeletingAnotherNameKeepsTheCachedBinding)
{
    const unsigned bound = gl.genTexture();
    const unsigned other = gl.genTexture();
    gl.bindTexture(GlTexType::Tex2D, bound);
    gl.deleteTexture(other);
    EXPECT_EQ(cache.texture[0], bound);
    textureBinds.clear();
    gl.bindTexture(GlTexType::Tex2D, bound);
    EXPECT_EQ(textureBinds.count(), 0u);
}

// The program in use is unbound before its deletion, since GL would keep it in use.
TEST_F(GlContextStateTest, DeletingTheProgramInUseUnbindsItFirst)
{
    static GLint programAtDeletion;
    static void (*deleteProgram)(GLuint);
    programAtDeletion = -1;
    Veyr::GlSlotShim deletions(&GL::glDeleteProgram, +[](GLuint name) {
        GL::glGetIntegerv(GL_CURRENT_PROGRAM, &programAtDeletion);
        deleteProgram(name);
    });
    deleteProgram = deletions.original();

    const unsigned program = linkedProgram();
    gl.useProgram(program);
    programUses.clear();
    gl.deleteProgram(program);
    ASSERT_EQ(programUses.count(), 1u);
    EXPECT_EQ(std::get<0>(programUses.calls()[0]), 0u);
    EXPECT_EQ(programAtDeletion, 0);
    EXPECT_EQ(cache.program, 0u);
    EXPECT_EQ(gl.getCurrentProgram(), 0u);

    // Neither name 0 (the cache holds 0 now) nor a program not in use unbinds anything.
    const unsigned other = linkedProgram();
    gl.deleteProgram(0);
    gl.deleteProgram(other);
    EXPECT_EQ(programUses.count(), 1u);
}

TEST_F(GlContextStateTest, TheDefaultFramebufferIsAFramebufferWithoutAGlCall)
{
    GlCallRecorder<&GL::glIsFramebuffer> queries;
    EXPECT_TRUE(gl.isFramebuffer(0));
    EXPECT_EQ(queries.count(), 0u);

    const unsigned framebuffer = gl.genFramebuffer();
    gl.bindFramebuffer(framebuffer);
    EXPECT_TRUE(gl.isFramebuffer(framebuffer));
    EXPECT_FALSE(gl.isFramebuffer(framebuffer + 100));
    EXPECT_EQ(queries.count(), 2u);
}

TEST_F(GlContextStateTest, FetchReadsWhatGlHolds)
{
    const GlState fresh = fetchGlState(gl);
    EXPECT_FALSE(fresh.enabledStates[0]);
    EXPECT_EQ(fresh.framebuffer, 0u);
    EXPECT_EQ(fresh.viewport, (std::array<int32_t, 4>{0, 0, VeyrTest::kEglSurfaceSize, VeyrTest::kEglSurfaceSize}));
    EXPECT_EQ(fresh.blendFunc, (GlContext::BlendFunc{GL_ONE, GL_ZERO}));

    // Set behind the cache, straight through the table.
    GLuint names[6] = {};
    GL::glGenFramebuffers(1, &names[0]);
    GL::glGenTextures(3, &names[1]);
    GL::glGenVertexArrays(1, &names[4]);
    names[5] = linkedProgram();
    GL::glEnable(GL_BLEND);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, names[0]);
    GL::glUseProgram(names[5]);
    GL::glBindTexture(GL_TEXTURE_2D, names[1]);
    GL::glBindTexture(GL_TEXTURE_CUBE_MAP, names[2]);
    GL::glBindTexture(GL_TEXTURE_RECTANGLE, names[3]);
    GL::glViewport(3, 5, 7, 11);
    GL::glBindVertexArray(names[4]);
    GL::glBlendFunc(GL_DST_COLOR, GL_SRC_COLOR);

    GlState expected;
    expected.enabledStates[0] = true;
    expected.framebuffer = names[0];
    expected.program = names[5];
    expected.texture = {names[1], names[2], names[3]};
    expected.viewport = {3, 5, 7, 11};
    expected.vao = names[4];
    expected.blendFunc = {GL_DST_COLOR, GL_SRC_COLOR};
    EXPECT_TRUE(sameState(fetchGlState(gl), expected));
}

// Only the fields that differ from the cache reach GL, and what reaches GL is the wanted state.
TEST_F(GlContextStateTest, SetAppliesOnlyTheDifferences)
{
    cache = fetchGlState(gl);
    const GlState want = everyFieldChanged();

    setGlState(gl, cache);
    EXPECT_EQ(stateCalls(), 0u);

    setGlState(gl, want);
    EXPECT_EQ(enables.count(), 1u);
    EXPECT_EQ(framebufferBinds.count(), 1u);
    EXPECT_EQ(programUses.count(), 1u);
    EXPECT_EQ(textureBinds.count(), 3u);
    EXPECT_EQ(viewports.count(), 1u);
    EXPECT_EQ(vertexArrayBinds.count(), 1u);
    EXPECT_EQ(blendFuncs.count(), 1u);
    EXPECT_TRUE(sameState(cache, want));
    EXPECT_TRUE(sameState(fetchGlState(gl), want));

    GlState oneTexture = want;
    oneTexture.texture[2] = gl.genTexture();
    const size_t before = stateCalls();
    setGlState(gl, oneTexture);
    EXPECT_EQ(stateCalls() - before, 1u);
    EXPECT_EQ(std::get<0>(textureBinds.calls().back()), static_cast<GLenum>(GL_TEXTURE_RECTANGLE));
}

// The order of the fields in a state, as the checking aid names the first one that differs.
TEST_F(GlContextStateTest, ValidateNamesTheFirstFieldThatDiffersFromGl)
{
    cache = fetchGlState(gl);
    EXPECT_NO_THROW(validateState(gl, cache));

    const GlState other = everyFieldChanged();
    struct Case {
        const char* expected;
        std::function<void()> behindTheCache;
    };
    const std::string texture = "bad cache: state.texture[i] != gl.getCurrentTexture(static_cast<GlTexType>(i))";
    const Case cases[] = {
        {"bad cache: state.enabledStates[i] != gl.isEnabled(static_cast<GlEnableKey>(i))",
         [&] { GL::glEnable(GL_BLEND); }},
        {"bad cache: state.framebuffer != gl.getFramebufferBinding()",
         [&] { GL::glBindFramebuffer(GL_FRAMEBUFFER, other.framebuffer); }},
        {"bad cache: state.program != gl.getCurrentProgram()", [&] { GL::glUseProgram(other.program); }},
        {texture.c_str(), [&] { GL::glBindTexture(GL_TEXTURE_2D, other.texture[0]); }},
        {texture.c_str(), [&] { GL::glBindTexture(GL_TEXTURE_CUBE_MAP, other.texture[1]); }},
        {texture.c_str(), [&] { GL::glBindTexture(GL_TEXTURE_RECTANGLE, other.texture[2]); }},
        {"bad cache: state.viewport != gl.getCurrentViewport()", [&] { GL::glViewport(1, 1, 2, 2); }},
        {"bad cache: state.vao != gl.getCurrentVertexArray()", [&] { GL::glBindVertexArray(other.vao); }},
        {"bad cache: state.blendFunc != gl.getBlendFunc()", [&] { GL::glBlendFunc(GL_ZERO, GL_ONE); }},
        // Two fields differ: the earlier one is named.
        {"bad cache: state.framebuffer != gl.getFramebufferBinding()",
         [&] {
             GL::glBlendFunc(GL_ONE, GL_ONE);
             GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const GlState before = fetchGlState(gl);
        c.behindTheCache();
        EXPECT_EQ(thrownText([&] { validateState(gl, before); }), c.expected);
        EXPECT_NO_THROW(validateState(gl, fetchGlState(gl)));
    }
}

} // namespace
