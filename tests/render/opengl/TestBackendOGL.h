// A platform variant of the OpenGL backend for tests: an EGL pbuffer context on llvmpipe, either
// its own or the "application's" (borrowed mode). It counts every hook call and can be told to
// fail making its context current or to report a given back buffer size.
#pragma once

#include "common/AppLifecycleManager.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlResource.h"
#include "support/EglFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace VeyrTest {

struct HookCounts {
    int makeCurrent = 0;
    int backbufferSize = 0;
    int clearCurrent = 0;
    int present = 0;
    int fillTexture = 0;
    int createShared = 0;
    int getShared = 0;
};

class TestBackendOGL : public Veyr::Backend_OGL {
public:
    // Owned mode: a context of its own, destroyed with the backend.
    explicit TestBackendOGL(Veyr::AppLifecycleManager& lifecycle,
                            Veyr::BackendType type = Veyr::BackendType::NonHMD,
                            std::unique_ptr<Veyr::IWindow> window = nullptr)
        : Backend_OGL(lifecycle, Construction{type, false, std::move(window)}),
          owned_(std::make_unique<EglTestContext>()), egl_(*owned_)
    {
        initGL();
    }

    // Borrowed mode: works on the application's context, which outlives the backend.
    TestBackendOGL(Veyr::AppLifecycleManager& lifecycle, EglTestContext& application)
        : Backend_OGL(lifecycle, Construction{Veyr::BackendType::NonHMD, true, nullptr}), egl_(application)
    {
        initGL();
    }

    ~TestBackendOGL() override { clearResources(); }

    void platformMakeCurrent() override
    {
        ++counts.makeCurrent;
        if (failMakeCurrent)
            throw std::runtime_error("eglMakeCurrent failed");
        egl_.makeCurrent();
    }
    glm::ivec2 platformGetBackbufferSize() override
    {
        ++counts.backbufferSize;
        return backbufferSize ? *backbufferSize : Backend_OGL::platformGetBackbufferSize();
    }
    void platformClearCurrent() const override
    {
        ++counts.clearCurrent;
        egl_.clearCurrent();
    }
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override
    {
        ++counts.present;
        ::eglSwapBuffers(egl_.display(), egl_.surface());
        return nullptr;
    }
    void platformFillCompositorTexture(Veyr_GLTexture& texture) override
    {
        ++counts.fillTexture;
        Backend_OGL::platformFillCompositorTexture(texture);
    }
    PlatformSharedRenderTexture platformCreateSharedRenderTexture(Veyr::GlContext& gl, glm::ivec2 size,
                                                                  Veyr::SharedTextureAccess access,
                                                                  const Veyr::RenderTargetOptions& options,
                                                                  const Veyr::TextureSharingOptions& sharing) override
    {
        ++counts.createShared;
        return Backend_OGL::platformCreateSharedRenderTexture(gl, size, access, options, sharing);
    }
    PlatformSharedRenderTexture platformGetSharedRenderTexture(Veyr::GlContext& gl, Veyr::RenderTextureId id,
                                                               Veyr::SharedTextureAccess access,
                                                               const Veyr::RenderTargetOptions& options) override
    {
        ++counts.getShared;
        return Backend_OGL::platformGetSharedRenderTexture(gl, std::move(id), access, options);
    }

    // What the backend believes GL holds.
    const Veyr::GlState& cache() const { return data->cache; }
    EglTestContext& egl() const { return egl_; }

    // Runs a job the way every GL object of the backend does.
    void job(const std::function<void(Veyr::GlContext&)>& body) { Veyr::Base_OGL(*this).glRenderVoid(body); }

    // Knobs.
    bool failMakeCurrent = false;
    Veyr::Optional<glm::ivec2> backbufferSize; // empty: the base version (the window's size)

    mutable HookCounts counts;

private:
    std::unique_ptr<EglTestContext> owned_;
    EglTestContext& egl_;
};

// GL calls of the application (or of a test's checks), made past the library's function table
// so that neither its shims nor the code under test see them.
struct RawGl {
    template <class F>
    struct Proc {
        explicit Proc(const char* n) : name(n) {}
        template <class... A>
        auto operator()(A... a) const
        {
            if (!f)
                f = eglTestProc<F>(name);
            return f(a...);
        }
        const char* name;
        mutable F f = nullptr;
    };
#define VEYR_RAW_GL(name, type) Proc<type> name{#name};
    VEYR_RAW_GL(glGetIntegerv, void (*)(GLenum, GLint*))
    VEYR_RAW_GL(glIsEnabled, GLboolean (*)(GLenum))
    VEYR_RAW_GL(glEnable, void (*)(GLenum))
    VEYR_RAW_GL(glBlendFunc, void (*)(GLenum, GLenum))
    VEYR_RAW_GL(glViewport, void (*)(GLint, GLint, GLsizei, GLsizei))
    VEYR_RAW_GL(glGenTextures, void (*)(GLsizei, GLuint*))
    VEYR_RAW_GL(glBindTexture, void (*)(GLenum, GLuint))
    VEYR_RAW_GL(glIsTexture, GLboolean (*)(GLuint))
    VEYR_RAW_GL(glGenFramebuffers, void (*)(GLsizei, GLuint*))
    VEYR_RAW_GL(glBindFramebuffer, void (*)(GLenum, GLuint))
    VEYR_RAW_GL(glIsFramebuffer, GLboolean (*)(GLuint))
    VEYR_RAW_GL(glGenVertexArrays, void (*)(GLsizei, GLuint*))
    VEYR_RAW_GL(glBindVertexArray, void (*)(GLuint))
    VEYR_RAW_GL(glIsVertexArray, GLboolean (*)(GLuint))
    VEYR_RAW_GL(glIsBuffer, GLboolean (*)(GLuint))
    VEYR_RAW_GL(glIsSync, GLboolean (*)(GLsync))
    VEYR_RAW_GL(glCreateShader, GLuint (*)(GLenum))
    VEYR_RAW_GL(glShaderSource, void (*)(GLuint, GLsizei, const GLchar* const*, const GLint*))
    VEYR_RAW_GL(glCompileShader, void (*)(GLuint))
    VEYR_RAW_GL(glCreateProgram, GLuint (*)())
    VEYR_RAW_GL(glAttachShader, void (*)(GLuint, GLuint))
    VEYR_RAW_GL(glLinkProgram, void (*)(GLuint))
    VEYR_RAW_GL(glGetProgramiv, void (*)(GLuint, GLenum, GLint*))
    VEYR_RAW_GL(glUseProgram, void (*)(GLuint))
    VEYR_RAW_GL(glDeleteProgram, void (*)(GLuint))
    VEYR_RAW_GL(glGetError, GLenum (*)())
    VEYR_RAW_GL(glGetStringi, const GLubyte* (*)(GLenum, GLuint))
    VEYR_RAW_GL(glGetString, const GLubyte* (*)(GLenum))
    VEYR_RAW_GL(glGetVertexAttribiv, void (*)(GLuint, GLenum, GLint*))
    VEYR_RAW_GL(glGetVertexAttribPointerv, void (*)(GLuint, GLenum, void**))
    VEYR_RAW_GL(glBindBuffer, void (*)(GLenum, GLuint))
    VEYR_RAW_GL(glGetBufferSubData, void (*)(GLenum, GLintptr, GLsizeiptr, void*))
    VEYR_RAW_GL(glFinish, void (*)())
#undef VEYR_RAW_GL

    GLint integer(GLenum name) const
    {
        GLint value = -1;
        glGetIntegerv(name, &value);
        return value;
    }
    // A texture object of the target: a generated name is an object only once bound. The
    // target's binding is put back, so a backend's cache stays true.
    GLuint makeTexture(GLenum target = GL_TEXTURE_2D) const
    {
        const GLenum query = target == GL_TEXTURE_2D         ? GL_TEXTURE_BINDING_2D
                             : target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_BINDING_CUBE_MAP
                                                             : GL_TEXTURE_BINDING_RECTANGLE;
        const GLint previous = integer(query);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(target, name);
        glBindTexture(target, static_cast<GLuint>(previous));
        return name;
    }
    // A program that links, so that glUseProgram takes it.
    GLuint linkedProgram() const
    {
        const char* vertex = "#version 130\nin vec4 pos; void main() { gl_Position = pos; }\n";
        const char* fragment = "#version 130\nout vec4 c; void main() { c = vec4(1.0); }\n";
        const GLuint program = glCreateProgram();
        for (auto [type, source] : {std::make_pair(GLenum(GL_VERTEX_SHADER), vertex),
                                    std::make_pair(GLenum(GL_FRAGMENT_SHADER), fragment)}) {
            const GLuint shader = glCreateShader(type);
            glShaderSource(shader, 1, &source, nullptr);
            glCompileShader(shader);
            glAttachShader(program, shader);
        }
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE)
            throw std::runtime_error("test program did not link");
        return program;
    }
    // GL_EXTENSIONS as the backend logs it: the names joined by single spaces.
    std::string extensions() const
    {
        std::string joined;
        for (GLint i = 0, n = integer(GL_NUM_EXTENSIONS); i < n; ++i) {
            if (i)
                joined += ' ';
            joined += reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        }
        return joined;
    }
};

// The live GL state read with plain GL queries, independent of the code under test.
inline Veyr::GlState readLiveGlState()
{
    RawGl raw;
    auto integer = [&](GLenum name) { return static_cast<uint32_t>(raw.integer(name)); };
    Veyr::GlState s;
    s.enabledStates[0] = raw.glIsEnabled(GL_BLEND) == GL_TRUE;
    s.framebuffer = integer(GL_FRAMEBUFFER_BINDING);
    s.program = integer(GL_CURRENT_PROGRAM);
    s.texture = {integer(GL_TEXTURE_BINDING_2D), integer(GL_TEXTURE_BINDING_CUBE_MAP),
                 integer(GL_TEXTURE_BINDING_RECTANGLE)};
    GLint viewport[4] = {-1, -1, -1, -1};
    raw.glGetIntegerv(GL_VIEWPORT, viewport);
    s.viewport = {viewport[0], viewport[1], viewport[2], viewport[3]};
    s.vao = integer(GL_VERTEX_ARRAY_BINDING);
    s.blendFunc = {integer(GL_BLEND_SRC), integer(GL_BLEND_DST)};
    return s;
}

// "blend=1 fb=3 program=4 tex=5,0,0 viewport=0,0,128,128 vao=2 func=770,771", for comparisons
// whose failure says which field differs.
inline std::string describe(const Veyr::GlState& s)
{
    std::string t = "blend=" + std::to_string(s.enabledStates[0]) + " fb=" + std::to_string(s.framebuffer) +
                    " program=" + std::to_string(s.program) + " tex=" + std::to_string(s.texture[0]) + "," +
                    std::to_string(s.texture[1]) + "," + std::to_string(s.texture[2]) + " viewport=";
    for (size_t i = 0; i < 4; ++i)
        t += (i ? "," : "") + std::to_string(s.viewport[i]);
    return t + " vao=" + std::to_string(s.vao) + " func=" + std::to_string(s.blendFunc.src) + "," +
           std::to_string(s.blendFunc.dst);
}

// A test with the application's current EGL context (egl()), a lifecycle manager and a log
// capture; backends are made by the test.
class GlBackendFixture : public EglFixture {
protected:
    void TearDown() override
    {
        EglFixture::TearDown();
        log.reset();
    }

    std::shared_ptr<TestBackendOGL> makeOwned(Veyr::BackendType type = Veyr::BackendType::NonHMD,
                                              std::unique_ptr<Veyr::IWindow> window = nullptr)
    {
        return std::make_shared<TestBackendOGL>(alm, type, std::move(window));
    }
    std::shared_ptr<TestBackendOGL> makeBorrowed() { return std::make_shared<TestBackendOGL>(alm, egl()); }

    // Made before the lifecycle manager, whose first log line starts another thread: a sink
    // must be whole before another thread can log into it.
    std::unique_ptr<LogCapture> log = std::make_unique<LogCapture>();
    Veyr::AppLifecycleManager alm{false};
};

} // namespace VeyrTest
