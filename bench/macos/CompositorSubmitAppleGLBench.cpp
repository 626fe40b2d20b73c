// veyr_Compositor_submit of one two-eye layer through the Apple GL borrowed backend on llvmpipe,
// against veyr-sim-compositor run as its own program in the macOS block form. Its bare baseline
// draws the same two textured quads on the same application context into two textures of the
// layer's size, by hand through the GL wrappers, and waits for them with one fence: the ratio is
// what submission adds to the drawing it has to do (the call frame, the state save and restore,
// the pass and entity objects, the records and the flip).
#include "../BoundChild.h"
#include "client/capi/HandleRegistry.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "common/AppLifecycleManager.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/macos/GlContextSystem.h"

#include <VeyrClient.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace Veyr;
namespace Sys = Veyr::MacPlatform::GlContextSystem;

// The size of each eye's texture, of the layer asked from the compositor and of the baseline's
// targets. They have to agree, or the two benchmarks would draw different numbers of pixels.
constexpr int32_t kWidth = 1440;
constexpr int32_t kHeight = 1600;

// The compositor program, a short HOME for "$VEYR$", EGL on the surfaceless platform, and the
// application's context current on the benchmark's thread with one texture per eye.
class Stage {
public:
    // Built on the first call and shared by both benchmarks. The constructor makes the GL context
    // current on the calling thread, so later users must run on that same thread.
    static Stage& instance()
    {
        static Stage stage;
        return stage;
    }

    Veyr_Compositor compositor() const { return handle_; }
    const Veyr_CompositorLayer& layer() const { return layer_; }
    const Veyr_GLTexture& eye(int e) const { return eyes_[e]; }
    GLuint eyeName(int e) const { return names_[e]; }

    // The handle and the client go first, while the compositor still runs and the context is still
    // current. The textures need that context for their deletion, so it is cleared and destroyed
    // only after them. The members' own destructors then end the child process and remove the
    // directory.
    ~Stage()
    {
        if (handle_)
            Veyr::unregisterCompositor(handle_);
        client_.reset();
        GL::glDeleteTextures(2, names_);
        Sys::clearCurrentContext();
        Sys::destroyContext(context_);
        Sys::releasePixelFormat(format_);
    }

private:
    Stage()
    {
        ::setenv("EGL_PLATFORM", "surfaceless", 1);
        // A writable array, because mkdtemp replaces the X's in place. The socket path made from
        // it is only 26 characters long, well within the limit of about a hundred bytes on Unix
        // socket paths.
        char home[] = "/tmp/veyr-mb-XXXXXX";
        if (!::mkdtemp(home))
            throw std::runtime_error("mkdtemp failed");
        // Stored at once: if a later step throws, the members already built are still destroyed,
        // and home_ then removes the directory.
        home_.path = home;
        ::setenv("HOME", home, 1);
        const std::string socket = std::string(home) + "/c.sock";
        ::setenv("VEYR_COMPOSITOR_CLIENT_PORT", socket.c_str(), 1);
        // Returns only once the socket exists, so the client made further down has something to
        // connect to.
        startCompositor(socket);

        const int32_t attributes[] = {99, 0x3200, 8, 24, 11, 8, 0};
        // Each call needs the result of the one before, and || stops at the first failure. The GL
        // calls below rely on the context this leaves current.
        if (Sys::choosePixelFormat(attributes, &format_) != 0 || Sys::createContext(format_, nullptr, &context_) != 0
            || Sys::setCurrentContext(context_) != 0)
            throw std::runtime_error("no application GL context");
        GL::glGenTextures(2, names_);
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
        for (int e = 0; e < 2; ++e) {
            // The eyes get different contents: bytes step by 3 for eye 0 and by 4 for eye 1,
            // wrapping at 256. Byte 100 of eye 0 is 300, stored as 44.
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = static_cast<uint8_t>(i * (e + 3));
            GL::glBindTexture(GL_TEXTURE_2D, names_[e]);
            GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            // Only level 0 is uploaded. The default minifying filter expects mipmaps, and without
            // this line the texture would be incomplete and could not be sampled properly.
            GL::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            eyes_[e].header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
            eyes_[e].textureId = names_[e];
            eyes_[e].context = Sys::nativeContext(context_);
        }
        GL::glBindTexture(GL_TEXTURE_2D, 0);

        client_ = std::make_shared<VeyrCompositorClient>(lifecycle_, false);
        // Polls every 10 ms for at most 500 rounds, about five seconds. The check after the loop
        // tells a client that became ready from a wait that ran out.
        for (int i = 0; i < 500 && !client_->isReady(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!client_->isReady())
            throw std::runtime_error("the client never registered with veyr-sim-compositor");
        client_->createLayer(VeyrCompositorLayerCreateInfo{}, layer_);
        // A layer of another size would make the comparison with the baseline meaningless, so the
        // set-up stops here instead of measuring it.
        if (layer_.layerId <= 0 || layer_.width != kWidth || layer_.height != kHeight)
            throw std::runtime_error("veyr-sim-compositor made no layer of the size");
        // Registered last, so a throw in any earlier step leaves no handle behind.
        handle_ = Veyr::registerCompositor(client_);
    }

    void startCompositor(const std::string& socket)
    {
        std::vector<std::string> args = {VEYR_SIM_COMPOSITOR, "--quiet", "--macos-blocks", "--fps", "0",
                                          "--resolution", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                          "--socket", socket};
        // The pid goes straight into compositor_, so the child is ended even if the wait for its
        // socket throws.
        compositor_.pid = VeyrBench::startBoundChild(args);
        if (compositor_.pid < 0)
            throw std::runtime_error("veyr-sim-compositor did not start");
        // The socket's appearance in the file system is the sign that the compositor is up; the
        // wait is limited to about five seconds.
        for (int i = 0; i < 500; ++i) {
            struct stat st{};
            if (::stat(socket.c_str(), &st) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("veyr-sim-compositor opened no socket");
    }

    // The run's HOME, taken away once the compositor is gone.
    struct Home {
        std::string path;
        ~Home()
        {
            // FTW_DEPTH visits a directory's contents before the directory itself, which remove()
            // can delete only when empty. FTW_PHYS keeps the walk from following symbolic links
            // out of the tree. The path is empty if mkdtemp failed.
            if (!path.empty())
                ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
                       16, FTW_DEPTH | FTW_PHYS);
        }
    };
    // Ends the compositor last, and also when the set-up throws after starting it.
    struct Child {
        pid_t pid = -1;
        ~Child()
        {
            // The guard matters: kill() with -1 would signal every process the user may signal,
            // and with 0 the whole process group. Waiting for the child makes sure it has ended
            // before its directory is removed.
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    };
    // The order of these members matters, since they are destroyed in reverse: client_ before the
    // lifecycle_ it was constructed with, and compositor_ before home_, so the process is gone
    // before its directory.
    Home home_;
    Child compositor_;
    MacPlatform::GlPixelFormat* format_ = nullptr;
    MacPlatform::GlSystemContext* context_ = nullptr;
    GLuint names_[2] = {};
    Veyr_GLTexture eyes_[2] = {};
    AppLifecycleManager lifecycle_{false};
    std::shared_ptr<VeyrCompositorClient> client_;
    Veyr_CompositorLayer layer_{};
    Veyr_Compositor handle_ = nullptr;
};

void BM_MacCompositorSubmitAppleGL(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    Veyr_CompositorLayerSubmitInfo submit{};
    submit.layerId = stage.layer().layerId;
    // The rest of the pose is zero from the initialiser; w = 1 makes the orientation the identity
    // quaternion, as all zeros would be no rotation at all.
    submit.pose.orientation.w = 1.f;
    submit.left = {&stage.eye(0).header, {0.f, 0.f, 1.f, 1.f}};
    submit.right = {&stage.eye(1).header, {0.f, 0.f, 1.f, 1.f}};
    // The first two frames make the backend and both buffers' shared textures.
    for (int i = 0; i < 2; ++i)
        if (veyr_Compositor_submit(stage.compositor(), &submit, 1) != Veyr_ErrorCode_None) {
            state.SkipWithError("veyr_Compositor_submit failed");
            return;
        }
    for (auto _ : state)
        if (veyr_Compositor_submit(stage.compositor(), &submit, 1) != Veyr_ErrorCode_None) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("veyr_Compositor_submit failed");
            break;
        }
}
BENCHMARK(BM_MacCompositorSubmitAppleGL)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Needs a current GL context. The caller owns the returned shader and deletes it; a compile error
// is thrown, not returned as 0.
GLuint compile(GLenum kind, const char* source)
{
    const GLuint shader = GL::glCreateShader(kind);
    GL::glShaderSource(shader, 1, &source, nullptr);
    GL::glCompileShader(shader);
    GLint ok = 0;
    GL::glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok)
        throw std::runtime_error("bare quad shader did not compile");
    return shader;
}

// Baseline: per eye, one framebuffer over a texture of the layer's size, the eye's texture drawn
// over it as a textured quad with a "#version 150" program; then one fence for both.
void BM_MacCompositorSubmitAppleGLBaseline_TexturedQuads(benchmark::State& state)
{
    // Besides giving the eye textures, this call makes sure the application's context exists and
    // is current for all the GL calls below.
    Stage& stage = Stage::instance();
    const char* vertexSource = "#version 150\n"
                               "in vec4 position; in vec2 uv; out vec2 vUv; uniform mat4 mvp;\n"
                               "void main() { vUv = uv; gl_Position = mvp * position; }\n";
    const char* fragmentSource = "#version 150\n"
                                 "in vec2 vUv; out vec4 colour; uniform sampler2D tex; uniform vec4 tint;\n"
                                 "void main() { colour = texture(tex, vUv) * tint; }\n";
    const GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, fragmentSource);
    const GLuint program = GL::glCreateProgram();
    GL::glAttachShader(program, vs);
    GL::glAttachShader(program, fs);
    // Locations take effect only at link time, so they are bound before glLinkProgram. Slots 0 and
    // 1 are the ones the vertex array set-up below uses.
    GL::glBindAttribLocation(program, 0, "position");
    GL::glBindAttribLocation(program, 1, "uv");
    GL::glBindFragDataLocation(program, 0, "colour");
    GL::glLinkProgram(program);
    // Four corners of six floats each: a clip-space position x, y, z, w, then u, v. The first is
    // (-1, -1, 0, 1) with uv (0, 0). The indices split the quad into two triangles along the
    // diagonal from corner 0 to corner 2.
    const float quad[] = {-1, -1, 0, 1, 0, 0, 1, -1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, -1, 1, 0, 1, 0, 1};
    const GLuint indices[] = {0, 1, 2, 0, 2, 3};
    GLuint vao = 0;
    GLuint buffers[2] = {};
    GL::glGenVertexArrays(1, &vao);
    // The vertex array records the attribute layout and the index buffer bound while it is bound,
    // so the timed loop can draw without setting them again.
    GL::glBindVertexArray(vao);
    GL::glGenBuffers(2, buffers);
    GL::glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    GL::glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    GL::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    GL::glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    GL::glEnableVertexAttribArray(0);
    GL::glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
    GL::glEnableVertexAttribArray(1);
    // A vertex takes 24 bytes, and its uv starts after the four position floats, at byte 16.
    GL::glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(float),
                              reinterpret_cast<const void*>(4 * sizeof(float)));

    GLuint targets[2] = {};
    GLuint framebuffers[2] = {};
    GL::glGenTextures(2, targets);
    GL::glGenFramebuffers(2, framebuffers);
    for (int e = 0; e < 2; ++e) {
        GL::glBindTexture(GL_TEXTURE_2D, targets[e]);
        GL::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[e]);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targets[e], 0);
        if (GL::glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            state.SkipWithError("bare framebuffer incomplete");
            return;
        }
    }
    // glUniform calls act on the program in use, so this comes first. The sampler tex is never set
    // and keeps its initial value 0, so the loop's textures must be bound on unit 0.
    GL::glUseProgram(program);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    GL::glUniformMatrix4fv(GL::glGetUniformLocation(program, "mvp"), 1, GL_FALSE, identity);
    GL::glUniform4f(GL::glGetUniformLocation(program, "tint"), 1, 1, 1, 1);
    GL::glViewport(0, 0, kWidth, kHeight);

    // Nothing is cleared between frames, because the quad covers the whole viewport and overwrites
    // every pixel.
    for (auto _ : state) {
        for (int e = 0; e < 2; ++e) {
            GL::glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[e]);
            GL::glBindTexture(GL_TEXTURE_2D, stage.eyeName(e));
            GL::glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
        }
        // One fence after both draws covers both eyes. The flush bit sends the queued commands on
        // their way; without it the wait could be for a fence that was never submitted.
        GLsync fence = GL::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        GL::glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
        GL::glDeleteSync(fence);
    }

    // The context belongs to the shared Stage and outlives this benchmark, so the objects made
    // here are deleted by hand.
    GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GL::glDeleteFramebuffers(2, framebuffers);
    GL::glDeleteTextures(2, targets);
    GL::glDeleteBuffers(2, buffers);
    GL::glDeleteVertexArrays(1, &vao);
    GL::glDeleteProgram(program);
    GL::glDeleteShader(vs);
    GL::glDeleteShader(fs);
}
BENCHMARK(BM_MacCompositorSubmitAppleGLBaseline_TexturedQuads)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
