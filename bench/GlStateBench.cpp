// Applying a whole GL state through the cache (setGlState) on llvmpipe, against the same GL
// calls made bare through the entry points of the same GL library; and the cost of applying a
// state the cache already holds, which makes no GL call at all.
#include "render/opengl/GlContext.h"

#include "support/EglFixture.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <array>
#include <stdexcept>
#include <string>

namespace {

// The bare side resolves from the library the table loads, so that both sides end in the same
// dispatch code of the driver.
template <class F>
F bareEntry(void* library, const char* name)
{
    auto* entry = reinterpret_cast<F>(::dlsym(library, name));
    if (!entry)
        throw std::runtime_error(std::string("no GL entry point ") + name);
    return entry;
}

struct BareGl {
    void (*enable)(GLenum);
    void (*disable)(GLenum);
    void (*bindFramebuffer)(GLenum, GLuint);
    void (*useProgram)(GLuint);
    void (*bindTexture)(GLenum, GLuint);
    void (*viewport)(GLint, GLint, GLsizei, GLsizei);
    void (*bindVertexArray)(GLuint);
    void (*blendFunc)(GLenum, GLenum);

    explicit BareGl(void* library)
        : enable(bareEntry<decltype(enable)>(library, "glEnable")),
          disable(bareEntry<decltype(disable)>(library, "glDisable")),
          bindFramebuffer(bareEntry<decltype(bindFramebuffer)>(library, "glBindFramebuffer")),
          useProgram(bareEntry<decltype(useProgram)>(library, "glUseProgram")),
          bindTexture(bareEntry<decltype(bindTexture)>(library, "glBindTexture")),
          viewport(bareEntry<decltype(viewport)>(library, "glViewport")),
          bindVertexArray(bareEntry<decltype(bindVertexArray)>(library, "glBindVertexArray")),
          blendFunc(bareEntry<decltype(blendFunc)>(library, "glBlendFunc"))
    {
    }

    // What setGlState does when every field differs from the cache, in its order.
    void apply(const Veyr::GlState& s) const
    {
        if (s.enabledStates[0])
            enable(GL_BLEND);
        else
            disable(GL_BLEND);
        bindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
        useProgram(s.program);
        bindTexture(GL_TEXTURE_2D, s.texture[0]);
        bindTexture(GL_TEXTURE_CUBE_MAP, s.texture[1]);
        bindTexture(GL_TEXTURE_RECTANGLE, s.texture[2]);
        viewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
        bindVertexArray(s.vao);
        blendFunc(s.blendFunc.src, s.blendFunc.dst);
    }
};

GLuint linkedProgram(Veyr::GlContext& gl)
{
    const GLuint vertex = gl.createShader(Veyr::GlShaderType::Vertex);
    gl.shaderSource(vertex, "in vec4 pos; void main() { gl_Position = pos; }");
    gl.compileShader(vertex);
    const GLuint fragment = gl.createShader(Veyr::GlShaderType::Fragment);
    gl.shaderSource(fragment, "out vec4 color; void main() { color = vec4(1.0); }");
    gl.compileShader(fragment);
    const GLuint program = gl.createProgram();
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    return program;
}

// Two states that differ in every field, over real GL objects, so that no call is refused by GL
// (a refused call returns early and would flatter both sides).
struct TwoStates {
    Veyr::GlState a;
    Veyr::GlState b;
};

TwoStates makeTwoStates(Veyr::GlContext& gl)
{
    TwoStates states;
    for (Veyr::GlState* s : {&states.a, &states.b}) {
        s->framebuffer = gl.genFramebuffer();
        s->program = linkedProgram(gl);
        s->texture[0] = gl.genTexture();
        s->texture[1] = gl.genTexture();
        s->texture[2] = gl.genTexture();
        s->vao = gl.genVertexArray();
    }
    states.a.enabledStates[0] = true;
    states.b.enabledStates[0] = false;
    states.a.viewport = {0, 0, 128, 128};
    states.b.viewport = {8, 8, 64, 64};
    states.a.blendFunc = {GL_ONE, GL_ZERO};
    states.b.blendFunc = {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
    // Binding each name once gives it its target, as an application's textures have.
    Veyr::GlState scratch;
    Veyr::GlContext binder(scratch, true);
    setGlState(binder, states.a);
    setGlState(binder, states.b);
    return states;
}

// The table's library, opened the way the table opens it.
void* openGlLibrary()
{
    void* library = ::dlopen("libOpenGL.so.0", RTLD_LAZY);
    if (!library)
        throw std::runtime_error("libOpenGL.so.0 cannot be loaded");
    return library;
}

} // namespace

static void BM_GlSetStateEveryField(benchmark::State& state)
{
    VeyrTest::EglTestContext egl;
    Veyr::GlState cache;
    Veyr::GlContext gl(cache, true);
    const TwoStates states = makeTwoStates(gl);
    setGlState(gl, states.a);
    for (auto _ : state) {
        setGlState(gl, states.b);
        setGlState(gl, states.a);
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_GlSetStateEveryField);

static void BM_GlSetStateEveryFieldBaseline_BareCalls(benchmark::State& state)
{
    VeyrTest::EglTestContext egl;
    Veyr::GlState cache;
    Veyr::GlContext gl(cache, true);
    const TwoStates states = makeTwoStates(gl);
    const BareGl bare(openGlLibrary());
    bare.apply(states.a);
    for (auto _ : state) {
        bare.apply(states.b);
        bare.apply(states.a);
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_GlSetStateEveryFieldBaseline_BareCalls);

// The state is already in place: the cost is the comparisons alone.
static void BM_GlSetStateEveryFieldReport_EqualState(benchmark::State& state)
{
    VeyrTest::EglTestContext egl;
    Veyr::GlState cache;
    Veyr::GlContext gl(cache, true);
    const TwoStates states = makeTwoStates(gl);
    setGlState(gl, states.a);
    for (auto _ : state) {
        setGlState(gl, states.a);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GlSetStateEveryFieldReport_EqualState);
