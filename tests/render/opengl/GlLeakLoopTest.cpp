// ctest-labels: gl vulkan x11
// Backends made and destroyed in a loop, each with every kind of texture the OpenGL backend
// holds (loaded, wrapped, loaded into a wrapper, render textures, imports of memory lavapipe
// exported): afterwards no descriptor, no GL name and no GLX context of the loop is left.
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/linux/EglProcAddress.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/linux/GlMemoryImport.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"
#include "render/WindowCreateParams.h"
#include "common/Localization.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"
#include "support/VulkanRenderTextureFixture.h"

namespace {
// Named before Xlib defines None as a macro.
constexpr Veyr::SharedTextureAccess kLocalAccess = Veyr::SharedTextureAccess::None;
} // namespace

// Last: Xlib's macros clash with names of the headers above.
#include "render/opengl/linux/GLXBackend.h"
#include "support/XvfbFixture.h"
#include "GlxContextCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <string>
#include <vector>

using namespace Veyr;
using namespace VeyrTest;

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 8;

// The names of one kind the library makes and deletes through its GL table, and through the
// extension look-up for memory objects: the test's own GL calls go past both.
struct NameLedger {
    std::vector<GLuint> made;
    std::vector<GLuint> deleted;

    void clear()
    {
        made.clear();
        deleted.clear();
    }
    // Made names that never reached a delete call.
    std::vector<GLuint> undeleted() const
    {
        std::vector<GLuint> out;
        for (GLuint name : made)
            if (std::find(deleted.begin(), deleted.end(), name) == deleted.end())
                out.push_back(name);
        return out;
    }
};

NameLedger g_textures;
NameLedger g_framebuffers;
NameLedger g_memoryObjects;

template <NameLedger& Ledger>
struct LedgerShims {
    static void make(GLsizei n, GLuint* names)
    {
        realMake(n, names);
        Ledger.made.insert(Ledger.made.end(), names, names + n);
    }
    static void drop(GLsizei n, const GLuint* names)
    {
        Ledger.deleted.insert(Ledger.deleted.end(), names, names + n);
        realDrop(n, names);
    }
    static inline void (*realMake)(GLsizei, GLuint*) = nullptr;
    static inline void (*realDrop)(GLsizei, const GLuint*) = nullptr;
};

using TextureShims = LedgerShims<g_textures>;
using FramebufferShims = LedgerShims<g_framebuffers>;
using MemoryShims = LedgerShims<g_memoryObjects>;

EglProcLookup g_lookUp = nullptr;

EglProc lookUpCountingMemoryObjects(const char* name)
{
    const EglProc found = g_lookUp(name);
    if (std::strcmp(name, "glCreateMemoryObjectsEXT") == 0) {
        MemoryShims::realMake = reinterpret_cast<void (*)(GLsizei, GLuint*)>(found);
        return reinterpret_cast<EglProc>(&MemoryShims::make);
    }
    if (std::strcmp(name, "glDeleteMemoryObjectsEXT") == 0) {
        MemoryShims::realDrop = reinterpret_cast<void (*)(GLsizei, const GLuint*)>(found);
        return reinterpret_cast<EglProc>(&MemoryShims::drop);
    }
    return found;
}

// Every name-making and name-deleting call of the kinds above, recorded while it lives.
class NameRecording {
public:
    NameRecording()
        : genTextures_(&GL::glGenTextures, &TextureShims::make),
          deleteTextures_(&GL::glDeleteTextures, &TextureShims::drop),
          genFramebuffers_(&GL::glGenFramebuffers, &FramebufferShims::make),
          deleteFramebuffers_(&GL::glDeleteFramebuffers, &FramebufferShims::drop),
          lookUp_(&lookUpCountingMemoryObjects)
    {
        // So that the extension's entry points are looked up again, through the hook.
        GlExt::forgetEntryPoints();
        TextureShims::realMake = genTextures_.original();
        TextureShims::realDrop = deleteTextures_.original();
        FramebufferShims::realMake = genFramebuffers_.original();
        FramebufferShims::realDrop = deleteFramebuffers_.original();
        g_lookUp = lookUp_.original();
        clear();
    }
    ~NameRecording() { GlExt::forgetEntryPoints(); }
    NameRecording(const NameRecording&) = delete;
    NameRecording& operator=(const NameRecording&) = delete;

    static void clear()
    {
        g_textures.clear();
        g_framebuffers.clear();
        g_memoryObjects.clear();
    }

private:
    GlSlotShim<void, GLsizei, GLuint*> genTextures_;
    GlSlotShim<void, GLsizei, const GLuint*> deleteTextures_;
    GlSlotShim<void, GLsizei, GLuint*> genFramebuffers_;
    GlSlotShim<void, GLsizei, const GLuint*> deleteFramebuffers_;
    EglProcLookupHook lookUp_;
};

Image picture(uint64_t layers)
{
    Image image;
    image.allocate(ImageFormat::RGBA32, ImageSize{4, 4}, layers, 1);
    for (uint64_t l = 0; l < layers; ++l)
        std::memset(image.getData(l, 0), int(0x20 + l), image.bytesPerLayer(0));
    return image;
}

Veyr_GLTexture glRecord(GLuint name)
{
    Veyr_GLTexture record{};
    record.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    record.textureId = name;
    return record;
}

std::string listed(const std::map<int, std::string>& descriptors)
{
    std::string out;
    for (const auto& [fd, target] : descriptors)
        out += std::to_string(fd) + " -> " + target + "\n";
    return out;
}

class GlLeakLoopTest : public VulkanRenderTextureFixture {
protected:
    void SetUp() override
    {
        VulkanRenderTextureFixture::SetUp();
        if (HasFatalFailure())
            return;
        // One lavapipe render texture whose memory every round exports anew, so that what
        // Vulkan holds stays the same over the loop.
        exported = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
        ASSERT_TRUE(exported);
        exported->setClearColor(glm::vec4(0.f, 1.f, 0.f, 1.f));
        submit(*exported, camera(), backend->createEntity(), LoadAction::Clear);
        responderBaseline = responderDescriptors();
    }
    void TearDown() override
    {
        exported.reset();
        VulkanRenderTextureFixture::TearDown();
    }

    RenderTextureId exportedId()
    {
        return RenderTextureId(alm, exported->vulkanTexture()->exportTexture(),
                               exported->id().getDeviceMemorySize(), glm::ivec2(kWidth, kHeight));
    }

    // One round on a fresh backend: every kind of texture made and dropped, then the names the
    // library made for them looked up on the backend's context, which is still there; then the
    // backend goes. imports: how many exported memories the round opens.
    void round(const std::function<std::shared_ptr<Backend_OGL>()>& make, int imports)
    {
        std::shared_ptr<Backend_OGL> gl = make();
        ASSERT_TRUE(gl);
        RawGl raw;
        GLuint application = 0;
        Base_OGL(*gl).glRenderVoid([&](GlContext&) { application = raw.makeTexture(); });
        // What the backend made for itself goes with its context.
        NameRecording::clear();
        {
            auto loaded = gl->createTexture();
            loaded->load(picture(6));
            loaded->load(picture(1));
            const Veyr_GLTexture record = glRecord(application);
            auto wrapped = gl->createTextureFromPointer(record.header);
            ASSERT_TRUE(wrapped);
            // A load into the wrapper makes a name of the backend's own.
            wrapped->load(picture(1));
            ASSERT_NE(*std::static_pointer_cast<Texture_OGL>(wrapped)->texture.id, application);
            auto target = gl->createRenderTexture(32, 32, kLocalAccess, {}, {});
            ASSERT_TRUE(target);
            std::vector<std::shared_ptr<IRenderTexture>> opened;
            for (int i = 0; i < imports; ++i) {
                auto imported = std::dynamic_pointer_cast<RenderTexture_OGL>(
                    gl->getSharedRenderTexture(exportedId(), SharedTextureAccess::Read));
                ASSERT_TRUE(imported);
                // The storage is lavapipe's memory, not a texture of the same size.
                std::array<uint8_t, 4> pixel{};
                Base_OGL(*gl).glRenderVoid([&](GlContext& context) {
                    context.bindFramebuffer(*imported->framebuffer->id);
                    eglTestProc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
                        kWidth / 2, kHeight / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
                });
                EXPECT_EQ(pixel, (std::array<uint8_t, 4>{0, 255, 0, 255}));
                opened.push_back(std::move(imported));
            }
        }
        EXPECT_FALSE(g_textures.made.empty());
        EXPECT_FALSE(g_framebuffers.made.empty());
        EXPECT_EQ(g_memoryObjects.made.size(), size_t(imports));
        for (const auto& [kind, ledger] : {std::make_pair("texture", &g_textures),
                                           std::make_pair("framebuffer", &g_framebuffers),
                                           std::make_pair("memory object", &g_memoryObjects)})
            EXPECT_EQ(ledger->undeleted(), std::vector<GLuint>()) << kind;
        Base_OGL(*gl).glRenderVoid([&](GlContext&) {
            auto isMemoryObject = eglTestProc<GLboolean (*)(GLuint)>("glIsMemoryObjectEXT");
            for (GLuint name : g_textures.made)
                EXPECT_FALSE(raw.glIsTexture(name)) << "texture " << name;
            for (GLuint name : g_framebuffers.made)
                EXPECT_FALSE(raw.glIsFramebuffer(name)) << "framebuffer " << name;
            for (GLuint name : g_memoryObjects.made)
                EXPECT_FALSE(isMemoryObject(name)) << "memory object " << name;
            // The application's name outlived its wrapper.
            EXPECT_TRUE(raw.glIsTexture(application));
            auto deleteTextures = eglTestProc<void (*)(GLsizei, const GLuint*)>("glDeleteTextures");
            deleteTextures(1, &application);
        });
    }

    // Each identifier serves its memory through a responder whose thread closes the listening
    // socket and its wake-up pipe as it ends, shortly after the identifier went: what the
    // descriptors are compared at is the moment those are back to what the fixture's own
    // identifier holds.
    static std::map<int, std::string> responderDescriptors()
    {
        std::map<int, std::string> out;
        for (const auto& [fd, target] : openDescriptorTargets()) {
            int listening = 0;
            socklen_t length = sizeof listening;
            if (target.rfind("pipe:", 0) == 0 ||
                (target.rfind("socket:", 0) == 0 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening))
                out[fd] = target;
        }
        return out;
    }
    std::map<int, std::string> settledDescriptors() const
    {
        eventually([&] { return responderDescriptors() == responderBaseline; });
        return openDescriptorTargets();
    }

    std::map<int, std::string> responderBaseline;
    std::shared_ptr<VulkanRenderTexture> exported;
};

std::shared_ptr<Backend_OGL> owned(std::unique_ptr<IRenderingBackend> made)
{
    return std::shared_ptr<Backend_OGL>(dynamic_cast<Backend_OGL*>(made.release()));
}

TEST_F(GlLeakLoopTest, HeadlessEglBackendsAndTheirTexturesLeaveNothingBehind)
{
    NameRecording names;
    auto make = [&] { return owned(makeEGLNoDisplayBackend(alm)); };
    // The first round may open the driver's own files for good.
    round(make, 2);
    const std::map<int, std::string> before = settledDescriptors();
    for (int i = 0; i < 4 && !HasFatalFailure(); ++i) {
        SCOPED_TRACE(i);
        round(make, 2);
    }
    EXPECT_EQ(listed(settledDescriptors()), listed(before));
    EXPECT_EQ(EGLResources::displayHolds(::eglGetDisplay(EGL_DEFAULT_DISPLAY)), 0);
}

TEST_F(GlLeakLoopTest, GlxBackendsAndTheirTexturesLeaveNothingBehind)
{
    XvfbServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    NameRecording names;
    WindowCreateParams params;
    params.title = skipLocalization("GLX leak loop");
    params.size = {64, 64};
    auto make = [&] { return owned(makeGLXBackend(alm, connectToX(), params)); };
    round(make, 1);
    EXPECT_EQ(liveGlxContexts, 0);
    const std::map<int, std::string> before = settledDescriptors();
    for (int i = 0; i < 4 && !HasFatalFailure(); ++i) {
        SCOPED_TRACE(i);
        round(make, 1);
        EXPECT_EQ(liveGlxContexts, 0);
    }
    EXPECT_EQ(listed(settledDescriptors()), listed(before));
}

} // namespace
