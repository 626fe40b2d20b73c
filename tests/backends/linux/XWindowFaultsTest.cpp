// ctest-labels: x11 gl vulkan
// Every windowed backend on X under what an application meets: a size X cannot hold, a window
// another client destroys, the server going away. Each case runs in a child process of its own,
// since Xlib's default handlers end the whole process: such an end shows as the child's exit
// status, a failure of the case, not of the test program.
// Before the backends' headers, which bring X's (whose Bool macro breaks the configuration's).
#include "support/ScopedConfig.h"

#include "common/AppLifecycleManager.h"
#include "common/Localization.h"
#include "render/WindowCreateParams.h"
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/linux/GLXBackend.h"
#include "render/opengl/GlResource.h"
#include "render/vulkan/VulkanBackendFactories.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/VulkanFixture.h"
#include "support/XPeer.h"
#include "support/XvfbFixture.h"

#include "platform/linux/XcbWindow.h"
#include "platform/linux/XlibWindow.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

using Make = std::function<std::shared_ptr<IRenderingBackend>(AppLifecycleManager&, std::shared_ptr<XDisplay>,
                                                              const WindowCreateParams&)>;

struct Factory {
    const char* name;
    Make make;
    bool gl;         // frames are drawn and swapped through the GL core
    bool drawsAfter; // frames go on after the window or the server went
};

const Factory kFactories[] = {
    {"GLX",
     [](AppLifecycleManager& alm, std::shared_ptr<XDisplay> d, const WindowCreateParams& p) {
         return std::shared_ptr<IRenderingBackend>(makeGLXBackend(alm, std::move(d), p));
     },
     true, true},
    {"EGL-X",
     [](AppLifecycleManager& alm, std::shared_ptr<XDisplay> d, const WindowCreateParams& p) {
         return std::shared_ptr<IRenderingBackend>(makeEGLXBackend(alm, std::move(d), p));
     },
     // Mesa's EGL leaks the X error reply of every frame drawn into a window that is gone.
     true, false},
    {"Vulkan-Xlib",
     [](AppLifecycleManager& alm, std::shared_ptr<XDisplay> d, const WindowCreateParams& p) {
         return makeVulkanWindowedBackend_Xlib(alm, std::move(d), p, false);
     },
     false, false},
    {"Vulkan-XCB",
     [](AppLifecycleManager& alm, std::shared_ptr<XDisplay> d, const WindowCreateParams& p) {
         return makeVulkanWindowedBackend_Xcb(alm, std::move(d), p, false);
     },
     false, false},
};

const Factory* factoryNamed(const std::string& name)
{
    for (const auto& f : kFactories)
        if (name == f.name)
            return &f;
    return nullptr;
}

WindowCreateParams params(glm::ivec2 size)
{
    WindowCreateParams p;
    p.title = skipLocalization("X fault");
    p.size = size;
    return p;
}

// One GL frame, cleared and presented as the backend core ends one; false when the frame
// threw (a lost drawable may fail the present, a lost display the whole job).
bool drawGlFrame(IRenderingBackend& backend)
{
    auto& gl = dynamic_cast<Backend_OGL&>(backend);
    try {
        Base_OGL(gl).glRenderVoid([&](GlContext& context) {
            context.clearColor(0.0f, 1.0f, 0.0f, 1.0f);
            context.clear(GlBufferBit::Color);
            gl.platformPresentBackbuffer();
        });
    } catch (...) {
        return false;
    }
    return true;
}

// The application's own GL context beside the library's: surfaceless EGL on Mesa, no X, current
// on the calling thread from construction. Its texture of a given name is what a job run in the
// wrong context would delete.
class ApplicationContext {
public:
    ApplicationContext()
    {
        display_ = ::eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display_ == EGL_NO_DISPLAY || !::eglInitialize(display_, &major, &minor) || !::eglBindAPI(EGL_OPENGL_API))
            return;
        context_ = ::eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
        if (context_ == EGL_NO_CONTEXT || !::eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            return;
        genTextures = reinterpret_cast<void (*)(GLsizei, GLuint*)>(::eglGetProcAddress("glGenTextures"));
        bindTexture = reinterpret_cast<void (*)(GLenum, GLuint)>(::eglGetProcAddress("glBindTexture"));
        isTexture = reinterpret_cast<GLboolean (*)(GLuint)>(::eglGetProcAddress("glIsTexture"));
    }
    ~ApplicationContext()
    {
        if (context_ == EGL_NO_CONTEXT)
            return;
        ::eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        ::eglDestroyContext(display_, context_);
    }

    bool ok() const { return genTextures && bindTexture && isTexture; }

    // Makes textures until one has the given name; false when the first few do not.
    bool makeTextureNamed(GLuint name)
    {
        for (int i = 0; i < 64; ++i) {
            GLuint made = 0;
            genTextures(1, &made);
            bindTexture(GL_TEXTURE_2D, made);
            if (made == name)
                return true;
        }
        return false;
    }

    void (*genTextures)(GLsizei, GLuint*) = nullptr;
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    GLboolean (*isTexture)(GLuint) = nullptr;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// The X window id of a backend's window, Xlib's or XCB's.
unsigned long xWindowOf(IRenderingBackend& backend)
{
    IWindow* window = backend.getWindow();
    if (auto* xlib = dynamic_cast<XlibWindow*>(window))
        return xlib->xData().lock()->window;
    if (auto* xcb = dynamic_cast<XcbWindow*>(window))
        return xcb->xData()->window;
    return 0;
}

// Waits (bounded) for the window to ask to quit, drawing GL frames meanwhile when it can.
bool quitsWhileDrawn(IRenderingBackend& backend, bool gl)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (gl)
            drawGlFrame(backend);
        if (backend.getWindow()->quitRequested())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string sizeText(glm::ivec2 s) { return "(" + std::to_string(s.x) + ", " + std::to_string(s.y) + ")"; }

// The child: reads "<scenario> <factory>" and answers with one line per step. It talks to the
// parent's server, named by the DISPLAY it inherits.
VEYR_CHILD_MAIN(xWindowFault)
{
    // Before anything logs: the library logs each X error on its display, with the resource.
    LogCapture log;
    std::string scenario, factoryName;
    std::cin >> scenario >> factoryName;
    // The application's handler, there before the library's first connection.
    static int applicationErrors = 0;
    if (scenario == "chain")
        XSetErrorHandler([](Display*, XErrorEvent*) {
            ++applicationErrors;
            return 0;
        });
    AppLifecycleManager alm{false};
    auto display = connectToX();
    if (!display) {
        answerParent("no display");
        return;
    }
    if (scenario == "chain") {
        // A window id nobody made: BadWindow, on the library's display and on the application's.
        XDestroyWindow(xlibDisplay(display), 0x3ff);
        XSync(xlibDisplay(display), False);
        answerParent("library's display: " + std::to_string(applicationErrors));
        Display* own = XOpenDisplay(nullptr);
        XDestroyWindow(own, 0x3ff);
        XSync(own, False);
        XCloseDisplay(own);
        answerParent("application's display: " + std::to_string(applicationErrors));
        return;
    }
    if (scenario == "sizes") {
        for (const auto& factory : kFactories)
            for (glm::ivec2 size : {glm::ivec2(0, 0), glm::ivec2(-5, 100)}) {
                auto backend = factory.make(alm, display, params(size));
                const std::string made =
                    backend ? "made " + sizeText(backend->getWindow()->contentSize()) : std::string("refused");
                backend.reset();
                // A round trip, so that an error the server sent back arrives now.
                XSync(xlibDisplay(display), False);
                answerParent(std::string(factory.name) + " " + sizeText(size) + ": " + made);
            }
        answerParent("done");
        return;
    }
    if (scenario == "otherContext") {
        // A texture of the GLX backend's, then the application's context current in its place,
        // with a texture of the same name.
        std::shared_ptr<IRenderingBackend> backend = makeGLXBackend(alm, display, params({64, 48}));
        if (!backend) {
            answerParent("no backend");
            return;
        }
        auto& gl = dynamic_cast<Backend_OGL&>(*backend);
        auto texture = std::make_unique<GlResource<GlResourceType::Texture>>(backend);
        Base_OGL(gl).glRenderVoid([&](GlContext& context) {
            texture->id = context.genTexture();
            context.bindTexture(GlTexType::Tex2D, *texture->id);
        });
        const GLuint name = *texture->id;
        gl.platformClearCurrent();
        ApplicationContext application;
        if (!application.ok() || !application.makeTextureNamed(name)) {
            answerParent("no application context");
            return;
        }
        answerParent("window " + std::to_string(xWindowOf(*backend)));
        std::string done;
        std::cin >> done; // the parent stopped the server
        answerParent(quitsWhileDrawn(*backend, false) ? "quit" : "no quit");
        // The backend goes with its last object, the texture.
        backend.reset();
        texture.reset();
        answerParent(application.isTexture(name) == GL_TRUE ? "texture kept" : "texture deleted");
        display.reset();
        answerParent("destroyed");
        return;
    }
    if (scenario == "drawnKilled" || scenario == "drawnThroughKill") {
        // Frames drawn one after another. "drawnKilled" pauses them when the parent asks, and the
        // parent stops the server in the pause: the server's end stays out of a frame.
        // "drawnThroughKill" never pauses, so the server goes during any part of a frame, the
        // swap included. Then frames again until the window asks to quit.
        const bool pauses = scenario == "drawnKilled";
        const Factory* factory = factoryNamed(factoryName);
        auto backend = factory ? factory->make(alm, display, params({64, 48})) : nullptr;
        if (!backend || !factory->gl) {
            answerParent("no backend");
            return;
        }
        drawGlFrame(*backend);
        std::atomic<int> heard{0}; // 1: the pause asked for, 2: the server stopped
        std::atomic<int64_t> stoppedAt{0};
        std::thread listener([&] {
            std::string word;
            if (pauses) {
                std::cin >> word; // "pause"
                heard = 1;
            }
            std::cin >> word; // "killed"
            stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            heard = 2;
        });
        answerParent("window " + std::to_string(xWindowOf(*backend)));
        if (pauses) {
            while (heard == 0)
                drawGlFrame(*backend);
            answerParent("paused");
            while (heard != 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool quit = false;
        while (!quit && std::chrono::steady_clock::now() < limit) {
            drawGlFrame(*backend);
            quit = backend->getWindow()->quitRequested();
        }
        const auto quitAt = std::chrono::steady_clock::now();
        // The quit may be seen before the word that the server was stopped is read.
        listener.join();
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
            quitAt - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stoppedAt.load())));
        if (!quit)
            answerParent("no quit");
        else if (late.count() > 1000)
            answerParent("quit " + std::to_string(late.count()) + " ms after the server went");
        else
            answerParent("quit");
        backend.reset();
        display.reset();
        answerParent("destroyed");
        return;
    }
    const Factory* factory = factoryNamed(factoryName);
    auto backend = factory ? factory->make(alm, display, params({64, 48})) : nullptr;
    if (!backend) {
        answerParent("no backend");
        return;
    }
    if (factory->gl)
        drawGlFrame(*backend);
    answerParent("window " + std::to_string(xWindowOf(*backend)));
    std::string done;
    std::cin >> done; // the parent destroyed the window or stopped the server
    answerParent(quitsWhileDrawn(*backend, factory->drawsAfter) ? "quit" : "no quit");
    const unsigned long window = xWindowOf(*backend);
    backend.reset();
    if (scenario == "destroyed") {
        // Every request that still named the window was refused; the refusals all came back by
        // the end of the round trip.
        XSync(xlibDisplay(display), False);
        char named[32];
        std::snprintf(named, sizeof named, "resource 0x%lx)", window);
        int errors = 0;
        for (const auto& line : log.messages())
            if (line.second.rfind("X error on display ", 0) == 0 && line.second.find(named) != std::string::npos)
                ++errors;
        answerParent("X errors naming the window: " + std::to_string(errors));
    }
    display.reset();
    answerParent("destroyed");
}

class XWindowFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server->ok()) << server->error();
        pinLavapipeWithValidationLayer();
    }

    std::unique_ptr<ChildProcess> start(const std::string& command)
    {
        auto child = std::make_unique<ChildProcess>(
            "xWindowFault", std::vector<std::string>{"DISPLAY=" + server->display(),
                                                      std::string("VK_ICD_FILENAMES=") + kLavapipeManifest});
        child->send(command);
        return child;
    }

    // A child running the scenario for each factory, in the table's order.
    std::vector<std::unique_ptr<ChildProcess>> startEach(const std::string& scenario)
    {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const auto& factory : kFactories)
            children.push_back(start(scenario + " " + factory.name));
        return children;
    }

    static void expectEachQuitsAndEnds(std::vector<std::unique_ptr<ChildProcess>>& children)
    {
        for (size_t i = 0; i < children.size(); ++i) {
            SCOPED_TRACE(kFactories[i].name);
            EXPECT_EQ(children[i]->answer(), "quit");
            EXPECT_EQ(children[i]->answer(), "destroyed");
            EXPECT_EQ(children[i]->wait(), 0) << "the child process ended early";
        }
    }

    std::unique_ptr<XvfbServer> server = std::make_unique<XvfbServer>();
};

} // namespace

// A side of 0 on the Xlib path used to end the process at the next round trip (BadValue to
// Xlib's default handler), and a negative one made a window 65531 pixels wide.
TEST_F(XWindowFaultsTest, EveryWindowedFactoryRefusesASizeXCannotHold)
{
    auto child = start("sizes all");
    for (const auto& factory : kFactories)
        for (const char* size : {"(0, 0)", "(-5, 100)"})
            EXPECT_EQ(child->answer(), std::string(factory.name) + " " + size + ": refused");
    EXPECT_EQ(child->answer(), "done");
    EXPECT_EQ(child->wait(), 0) << "the child process ended early";
}

// A window destroyed by another client under GLX used to end the process (BadDrawable from the
// swap to Xlib's default handler); every backend must instead see the quit and go cleanly.
TEST_F(XWindowFaultsTest, AWindowAnotherClientDestroysEndsNoProcess)
{
    XPeer peer;
    ASSERT_TRUE(peer.ok());
    // One child per factory, all at once: each has a window of its own.
    auto children = startEach("destroyed");
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(kFactories[i].name);
        const std::string window = children[i]->answer();
        ASSERT_EQ(window.rfind("window ", 0), 0u) << window;
        XDestroyWindow(peer.display(), std::stoul(window.substr(7)));
        XSync(peer.display(), False);
        children[i]->send("destroyed");
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(kFactories[i].name);
        EXPECT_EQ(children[i]->answer(), "quit");
        // GLX drew on into the window it no longer had: Mesa's software rasteriser then took its
        // size from memory never set (and the process died in the rasteriser in some trees).
        EXPECT_EQ(children[i]->answer(), "X errors naming the window: 0");
        EXPECT_EQ(children[i]->answer(), "destroyed");
        EXPECT_EQ(children[i]->wait(), 0) << "the child process ended early";
    }
}

// The server going away used to end the process from the Xlib window's event thread, and on
// XCB left quitRequested() false and ended the process when the backend was destroyed.
TEST_F(XWindowFaultsTest, TheServerGoingAwayEndsNoProcess)
{
    auto children = startEach("killed");
    for (size_t i = 0; i < children.size(); ++i) {
        const std::string window = children[i]->answer();
        ASSERT_EQ(window.rfind("window ", 0), 0u) << kFactories[i].name << ": " << window;
    }
    server->stop(SIGKILL);
    for (auto& child : children)
        child->send("killed");
    expectEachQuitsAndEnds(children);
}

// A GLX backend whose server went away used to run its jobs in whatever context was current on
// the thread: the release of its texture deleted the application's texture of the same name.
TEST_F(XWindowFaultsTest, AGlxBackendWhoseServerWentAwayLeavesAnotherContextsObjects)
{
    auto child = start("otherContext GLX");
    const std::string window = child->answer();
    ASSERT_EQ(window.rfind("window ", 0), 0u) << window;
    server->stop(SIGKILL);
    child->send("killed");
    EXPECT_EQ(child->answer(), "quit");
    EXPECT_EQ(child->answer(), "texture kept");
    EXPECT_EQ(child->answer(), "destroyed");
    EXPECT_EQ(child->wait(), 0) << "the child process ended early";
}

// An EGL window on X drawn on after its server went away used to go on drawing into the lost
// connection, its render thread busy in the swap for 17 s a frame, where GLX's asks to quit.
TEST_F(XWindowFaultsTest, AWindowDrawnOnWhileTheServerGoesAwayAsksToQuitWithinASecond)
{
    // Moments after the windows are up, in ms, that the server goes at, frames drawn until then.
    for (int delay : {0, 40, 110, 200, 300}) {
        SCOPED_TRACE("server stopped after " + std::to_string(delay) + " ms");
        if (!server) {
            server = std::make_unique<XvfbServer>();
            ASSERT_TRUE(server->ok()) << server->error();
        }
        const char* names[] = {"GLX", "EGL-X"};
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const char* name : names)
            children.push_back(start(std::string("drawnKilled ") + name));
        for (size_t i = 0; i < children.size(); ++i) {
            const std::string window = children[i]->answer();
            ASSERT_EQ(window.rfind("window ", 0), 0u) << names[i] << ": " << window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        for (auto& child : children)
            child->send("pause");
        for (size_t i = 0; i < children.size(); ++i)
            ASSERT_EQ(children[i]->answer(), "paused") << names[i];
        server->stop(SIGKILL);
        for (auto& child : children)
            child->send("killed");
        for (size_t i = 0; i < children.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // Its loop gives up after 20 s; one still busy after 40 s is ended here.
            const std::string quit = children[i]->answer(40000);
            EXPECT_EQ(quit, "quit");
            const std::string destroyed = quit.empty() ? std::string() : children[i]->answer();
            if (destroyed.empty()) {
                ADD_FAILURE() << "the child process is still busy";
                ::kill(children[i]->pid(), SIGKILL);
                children[i]->wait();
                continue;
            }
            EXPECT_EQ(destroyed, "destroyed");
            EXPECT_EQ(children[i]->wait(), 0) << "the child process ended early";
        }
        server.reset();
    }
}

// An EGL window on X whose server went during a frame used to stall in the swap for 20 to 60 s
// or more: Mesa swapped on a connection of its own that had failed unseen (4 of 20 windows).
TEST_F(XWindowFaultsTest, AWindowDrawnWithoutPauseWhileTheServerGoesEndsItsDrawWithinASecond)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, 400);
    // Two windows of each per server: 20 windows of each killed in 10 rounds, at 10 moments, each
    // window at its own point of a frame.
    const char* names[] = {"GLX", "EGL-X", "GLX", "EGL-X"};
    for (int round = 0; round < 10; ++round) {
        const int delay = moment(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": server stopped " + std::to_string(delay) +
                     " ms after the windows were up");
        if (!server) {
            server = std::make_unique<XvfbServer>();
            ASSERT_TRUE(server->ok()) << server->error();
        }
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const char* name : names)
            children.push_back(start(std::string("drawnThroughKill ") + name));
        for (size_t i = 0; i < children.size(); ++i) {
            const std::string window = children[i]->answer();
            ASSERT_EQ(window.rfind("window ", 0), 0u) << names[i] << ": " << window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        server->stop(SIGKILL);
        for (auto& child : children)
            child->send("killed");
        for (size_t i = 0; i < children.size(); ++i) {
            SCOPED_TRACE(names[i]);
            // The child measures its own quit against the 1 s; one with no answer at all after a
            // few seconds is still in a frame, and is ended here.
            const std::string quit = children[i]->answer(4000);
            if (quit.empty()) {
                ADD_FAILURE() << "still drawing a frame 4 s after the server went";
                ::kill(children[i]->pid(), SIGKILL);
                children[i]->wait();
                continue;
            }
            EXPECT_EQ(quit, "quit");
            EXPECT_EQ(children[i]->answer(), "destroyed");
            EXPECT_EQ(children[i]->wait(), 0) << "the child process ended early";
        }
        server.reset();
    }
}

// The library's error handler takes only its own displays' errors: the application's handler,
// installed before it, still gets those of the application's connections.
TEST_F(XWindowFaultsTest, ErrorsOnTheApplicationsOwnDisplayStillReachItsHandler)
{
    auto child = start("chain none");
    EXPECT_EQ(child->answer(), "library's display: 0");
    EXPECT_EQ(child->answer(), "application's display: 1");
    EXPECT_EQ(child->wait(), 0);
}
