// ctest-labels: gl vulkan
// Opening another process's render texture on llvmpipe: memory that lavapipe exported, cleared
// to a known colour, read back through GL; the refusals before any GL call, memory GL cannot
// use, a driver without the import entry point, and what the import leaves behind.
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/linux/EglProcAddress.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/linux/GlMemoryImport.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/TextureOGL.h"
#include "render/RenderTextureTestSupport.h"
#include "support/EglFixture.h"
#include "support/Thrown.h"
#include "support/VulkanRenderTextureFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 8;
constexpr uint64_t kImageBytes = uint64_t(kWidth) * kHeight * 4;

// The names the test's lookup answers with nothing, as a driver without them would.
const char* g_missing = nullptr;
EglProcLookup g_forward = nullptr;

EglProc lookUpWithout(const char* name)
{
    if (g_missing && std::strcmp(name, g_missing) == 0)
        return nullptr;
    return g_forward(name);
}

// The process's resident memory that maps files and shared memory (/proc/self/statm), in bytes:
// the imported texture memory is among it, the heap is not. AddressSanitizer holds freed heap
// back for a while, which would grow the whole resident figure without a leak.
long residentSharedBytes()
{
    long pages = 0, resident = 0, shared = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident >> shared;
    return shared * ::sysconf(_SC_PAGESIZE);
}

class GlMemoryImportTest : public VeyrTest::VulkanRenderTextureFixture {
protected:
    void SetUp() override
    {
        VulkanRenderTextureFixture::SetUp();
        // Each test starts from a process that has not looked the extension up yet.
        GlExt::forgetEntryPoints();
        std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
        ASSERT_TRUE(made);
        gl = std::shared_ptr<Backend_OGL>(static_cast<Backend_OGL*>(made.release()));
    }
    void TearDown() override
    {
        gl.reset();
        GlExt::forgetEntryPoints();
        g_missing = nullptr;
        VulkanRenderTextureFixture::TearDown();
    }

    // An id serving a memfd of the bytes, standing for an image of the size.
    RenderTextureId memfdId(uint64_t bytes, int& fd, glm::ivec2 size = {kWidth, kHeight})
    {
        fd = ::memfd_create("veyr-gl-import", MFD_CLOEXEC);
        EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
        return RenderTextureId(alm, FileDescriptor(fd), bytes, size);
    }

    // How many of the first names are live textures (glIsTexture) or memory objects
    // (glIsMemoryObjectEXT): what a failed import would leave behind shows among them.
    int liveNames(const char* function)
    {
        int live = 0;
        for (unsigned name = 1; name <= 64; ++name)
            live += glIs(function, name) ? 1 : 0;
        return live;
    }
    int liveTexturesAndMemory() { return liveNames("glIsTexture") + liveNames("glIsMemoryObjectEXT"); }

    bool glIs(const char* function, unsigned name)
    {
        bool is = true;
        Base_OGL(*gl).glRenderVoid([&](GlContext&) {
            is = VeyrTest::eglTestProc<GLboolean (*)(GLuint)>(function)(name) == GL_TRUE;
        });
        return is;
    }

    std::shared_ptr<Backend_OGL> gl;
};

TEST_F(GlMemoryImportTest, ReadsBackTheColourLavapipeClearedItsExportedMemoryTo)
{
    auto exported = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    exported->setClearColor(glm::vec4(1.f, 0.5f, 0.f, 1.f));
    submit(*exported, camera(), backend->createEntity(), LoadAction::Clear);
    const uint64_t memorySize = exported->id().getDeviceMemorySize();
    FileDescriptor memory = exported->vulkanTexture()->exportTexture();
    const struct stat memoryFile = VeyrTest::fileIdentity(memory.get());
    const int fd = memory.get();
    RenderTextureId id(alm, std::move(memory), memorySize, glm::ivec2(kWidth, kHeight));
    const int liveBefore = liveTexturesAndMemory();

    auto imported = std::dynamic_pointer_cast<RenderTexture_OGL>(
        gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::ReadWrite));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->size(), glm::ivec2(kWidth, kHeight));
    EXPECT_TRUE(log->contains(LogLevel::Debug, "OpenGLBackend: memory ownership handed back to OpenGL: fd: " +
                                                   std::to_string(fd) + " => handle: " +
                                                   std::to_string(std::static_pointer_cast<Texture_OGL>(
                                                                      imported->getTexture())->texture.memoryObject) +
                                                   ", deviceMemorySize: " + std::to_string(memorySize) +
                                                   ", size: 16x8"));

    std::vector<uint8_t> pixels(kImageBytes);
    Base_OGL(*gl).glRenderVoid([&](GlContext& context) {
        context.bindFramebuffer(*imported->framebuffer->id);
        VeyrTest::eglTestProc<void (*)()>("glFinish")();
        VeyrTest::eglTestProc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
            0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    });
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i], 255) << "pixel " << i / 4;
        ASSERT_NEAR(pixels[i + 1], 128, 1) << "pixel " << i / 4;
        ASSERT_EQ(pixels[i + 2], 0) << "pixel " << i / 4;
        ASSERT_EQ(pixels[i + 3], 255) << "pixel " << i / 4;
    }

    // The id no longer holds the descriptor: GL does, and the library never closes it.
    EXPECT_NE(VeyrTest::logged(imported->id()).find("owningFd=-1"), std::string::npos)
        << VeyrTest::logged(imported->id());
    const int held = VeyrTest::descriptorsOf(memoryFile);
    EXPECT_GE(held, 1);

    // The texture name and its memory object go together.
    const unsigned name = *std::static_pointer_cast<Texture_OGL>(imported->getTexture())->texture.id;
    const unsigned memoryObject =
        std::static_pointer_cast<Texture_OGL>(imported->getTexture())->texture.memoryObject;
    ASSERT_NE(memoryObject, 0u);
    // So the failure cases below see a leaked name or memory object among the counted ones.
    EXPECT_EQ(liveTexturesAndMemory(), liveBefore + 2);
    EXPECT_TRUE(glIs("glIsMemoryObjectEXT", memoryObject));
    imported.reset();
    EXPECT_FALSE(glIs("glIsTexture", name));
    EXPECT_FALSE(glIs("glIsMemoryObjectEXT", memoryObject));
    EXPECT_EQ(liveTexturesAndMemory(), liveBefore);
}

// An imported texture released right after a draw into it used to delete its memory object
// while llvmpipe's rasteriser threads still wrote the memory: a crash in the driver.
TEST_F(GlMemoryImportTest, ReleasedAtOnceAfterADrawItsMemoryOutlivesTheDraw)
{
    auto exported = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    const uint64_t memorySize = exported->id().getDeviceMemorySize();
    const int liveBefore = liveTexturesAndMemory();
    auto importAndDraw = [&] {
        RenderTextureId id(alm, exported->vulkanTexture()->exportTexture(), memorySize, glm::ivec2(kWidth, kHeight));
        std::shared_ptr<IRenderTexture> imported = gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::ReadWrite);
        imported->setClearColor(glm::vec4(0.f, 1.f, 0.f, 1.f));
        std::unique_ptr<IRenderPass> pass = imported->createRenderPass(gl->createCamera(glm::mat4(1.f), {}), nullptr);
        pass->drawWithoutWaiting(LoadAction::Clear);
        return imported;
    };
    for (int round = 0; round < 10; ++round)
        importAndDraw().reset();
    // Each released texture took its name and its memory object with it.
    EXPECT_EQ(liveTexturesAndMemory(), liveBefore);
    // The texture is the last holder of its backend: both go at once.
    std::shared_ptr<IRenderTexture> last = importAndDraw();
    gl.reset();
    last.reset();
}

// A GPU that never finishes its work on the memory used to hang the texture's release (and the
// backend's destruction) in a wait retried for ever.
TEST_F(GlMemoryImportTest, ReleaseGivesUpOnAStuckGpuAndKeepsTheMemory)
{
    auto exported = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    RenderTextureId id(alm, exported->vulkanTexture()->exportTexture(), exported->id().getDeviceMemorySize(),
                       glm::ivec2(kWidth, kHeight));
    auto imported = gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::ReadWrite);
    ASSERT_TRUE(imported);
    const unsigned memoryObject = std::static_pointer_cast<Texture_OGL>(imported->getTexture())->texture.memoryObject;
    ASSERT_NE(memoryObject, 0u);
    {
        // Every wait ends at its time-out, as on a GPU that has stopped.
        static int waits;
        waits = 0;
        GlSlotShim stuck(&GL::glClientWaitSync, +[](GLsync, GLbitfield, GLuint64) -> GLenum {
            ++waits;
            return GL_TIMEOUT_EXPIRED;
        });
        imported.reset();
        EXPECT_EQ(waits, 1);
    }
    EXPECT_TRUE(log->contains(LogLevel::Error,
                              "OpenGLBackend: GPU work on shared texture memory unfinished after 3000 ms, memory "
                              "object kept: handle: " + std::to_string(memoryObject)));
    // Kept while the GPU may still read it; the context's end frees it.
    EXPECT_TRUE(glIs("glIsMemoryObjectEXT", memoryObject));
}

// Releases on a stopped GPU used to wait out the bound one texture after another: 4 took 12 s,
// 100 at shutdown would have held the thread for 5 minutes.
TEST_F(GlMemoryImportTest, ReleasesOnAStoppedGpuCostOneBoundPerContext)
{
    auto exported = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    const uint64_t memorySize = exported->id().getDeviceMemorySize();
    auto importOn = [&](Backend_OGL& backend) {
        RenderTextureId id(alm, exported->vulkanTexture()->exportTexture(), memorySize, glm::ivec2(kWidth, kHeight));
        std::shared_ptr<IRenderTexture> imported =
            backend.getSharedRenderTexture(std::move(id), SharedTextureAccess::ReadWrite);
        EXPECT_TRUE(imported);
        return imported;
    };
    std::vector<std::shared_ptr<IRenderTexture>> textures;
    std::vector<unsigned> memoryObjects;
    for (int i = 0; i < 4; ++i) {
        textures.push_back(importOn(*gl));
        ASSERT_TRUE(textures.back());
        memoryObjects.push_back(
            std::static_pointer_cast<Texture_OGL>(textures.back()->getTexture())->texture.memoryObject);
    }
    // Another backend's context, whose GPU work is its own: its first release waits too.
    std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
    ASSERT_TRUE(made);
    std::shared_ptr<Backend_OGL> other(static_cast<Backend_OGL*>(made.release()));
    std::shared_ptr<IRenderTexture> onOther = importOn(*other);
    ASSERT_TRUE(onOther);

    // Every wait answers only at its time-out, as on a GPU that has stopped. A look without
    // waiting (a time-out of 0) costs no bound and is not counted.
    static std::atomic<int> waits;
    waits = 0;
    GlSlotShim stopped(&GL::glClientWaitSync, +[](GLsync, GLbitfield, GLuint64 timeout) -> GLenum {
        if (timeout > 0)
            ++waits;
        std::this_thread::sleep_for(std::chrono::nanoseconds(timeout));
        return GL_TIMEOUT_EXPIRED;
    });
    const auto start = std::chrono::steady_clock::now();
    textures.clear();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(waits, 1);
    // One bound of 3 s, with as much again for a loaded machine; a wait per texture took 12 s.
    EXPECT_LT(tookMs, 6000);
    EXPECT_TRUE(log->contains(LogLevel::Error, "OpenGLBackend: GPU work on shared texture memory unfinished after "
                                               "3000 ms, memory object kept: handle: " +
                                                   std::to_string(memoryObjects[0])));
    for (size_t i = 1; i < memoryObjects.size(); ++i) {
        EXPECT_TRUE(log->contains(LogLevel::Error,
                                  "OpenGLBackend: GPU work on shared texture memory unfinished earlier on this "
                                  "context, memory object kept without waiting: handle: " +
                                      std::to_string(memoryObjects[i])));
    }
    // Kept while the GPU may still use them; the context's end frees them.
    for (unsigned memoryObject : memoryObjects)
        EXPECT_TRUE(glIs("glIsMemoryObjectEXT", memoryObject)) << memoryObject;

    onOther.reset();
    EXPECT_EQ(waits, 2);
}

// After one release's wait ran out, every later release on the backend kept its memory for the
// backend's life: 1,000 releases of a 256x256 texture left 1,001 memory objects, +262 MB resident.
TEST_F(GlMemoryImportTest, AfterOneRanOutWaitTheMemoryOfLaterReleasesGoesOnceTheGpuAnswers)
{
    constexpr int kSide = 256;
    auto exported = renderTexture(kSide, kSide, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    const uint64_t memorySize = exported->id().getDeviceMemorySize();
    std::vector<unsigned> names; // every memory object made, some names again once freed
    auto importClearRelease = [&] {
        RenderTextureId id(alm, exported->vulkanTexture()->exportTexture(), memorySize, glm::ivec2(kSide, kSide));
        std::shared_ptr<IRenderTexture> imported = gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::ReadWrite);
        ASSERT_TRUE(imported);
        names.push_back(std::static_pointer_cast<Texture_OGL>(imported->getTexture())->texture.memoryObject);
        imported->setClearColor(glm::vec4(0.f, 0.f, 1.f, 1.f));
        imported->createRenderPass(gl->createCamera(glm::mat4(1.f), {}), nullptr)->drawWithoutWaiting(LoadAction::Clear);
    };
    auto liveMemoryObjects = [&] {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        int live = 0;
        for (unsigned name : names)
            live += glIs("glIsMemoryObjectEXT", name) ? 1 : 0;
        return live;
    };
    {
        // The first release's wait runs out; the real wait answers every later one.
        GlSlotShim once(&GL::glClientWaitSync,
                        +[](GLsync, GLbitfield, GLuint64) -> GLenum { return GL_TIMEOUT_EXPIRED; });
        importClearRelease();
    }
    ASSERT_TRUE(log->contains(LogLevel::Error, "OpenGLBackend: GPU work on shared texture memory unfinished after "
                                               "3000 ms, memory object kept: handle: " + std::to_string(names[0])));
    long residentAfterWarmUp = 0;
    for (int release = 1; release <= 1000; ++release) {
        importClearRelease();
        if (release == 100)
            residentAfterWarmUp = residentSharedBytes();
    }
    const long grown = residentSharedBytes() - residentAfterWarmUp;
    // At most the memory objects whose GPU work had not finished at the last release.
    EXPECT_LE(liveMemoryObjects(), 4);
    // 900 kept 256 KiB images grew it by 225 MB.
    EXPECT_LT(grown, 16L << 20) << grown / 1024 << " KiB";
}

TEST_F(GlMemoryImportTest, RefusesBeforeAnyGlCall)
{
    int fd = -1;
    struct Case {
        SharedTextureAccess access;
        bool valid;
        uint64_t bytes;
        std::string thrownStart;
    } cases[] = {
        {SharedTextureAccess::Write, true, kImageBytes,
         "OpenGLBackend: unexpected shared texture access mode (should be Read or ReadWrite): "
         "SharedTextureAccess::Write"},
        {SharedTextureAccess::None, true, kImageBytes,
         "OpenGLBackend: unexpected shared texture access mode (should be Read or ReadWrite): "
         "SharedTextureAccess::None"},
        {SharedTextureAccess::Read, false, 0, "RenderTextureId not valid: RenderTextureId(invalid)"},
        // One byte short of width x height x 4: the sizes come from another process.
        {SharedTextureAccess::Read, true, kImageBytes - 1,
         "OpenGLBackend: shared texture memory too small: deviceMemorySize: 511, needed: 512, size: 16x8"},
    };
    // Any GL call would find the extension; with none of it, a refusal after a GL call would
    // name a missing entry point instead.
    EglProcLookupHook hook(&lookUpWithout);
    g_forward = hook.original();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thrownStart);
        RenderTextureId id = c.valid ? memfdId(c.bytes, fd) : RenderTextureId();
        const struct stat memoryFile = c.valid ? VeyrTest::fileIdentity(fd) : (struct stat){};
        const int liveBefore = liveTexturesAndMemory();
        g_missing = "glCreateMemoryObjectsEXT";
        std::shared_ptr<IRenderTexture> out;
        EXPECT_EQ(thrownText([&] { out = gl->getSharedRenderTexture(std::move(id), c.access); }), c.thrownStart);
        EXPECT_FALSE(out);
        EXPECT_EQ(liveTexturesAndMemory(), liveBefore);
        // The id went with the failed call and closed its memory.
        if (c.valid) {
            EXPECT_EQ(VeyrTest::descriptorsOf(memoryFile), 0);
        }
    }
}

TEST_F(GlMemoryImportTest, MemoryOfAnotherDriverGivesAnIncompleteFramebufferAndLeavesNothing)
{
    int fd = -1;
    RenderTextureId id = memfdId(kImageBytes, fd);
    const struct stat memoryFile = VeyrTest::fileIdentity(fd);
    const int liveBefore = liveTexturesAndMemory();

    const std::string thrown =
        thrownText([&] { gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::Read); });
    EXPECT_EQ(thrown.rfind("Incomplete framebuffer: ", 0), 0u) << thrown;
    EXPECT_EQ(liveTexturesAndMemory(), liveBefore);
    EXPECT_EQ(VeyrTest::descriptorsOf(memoryFile), 0);
}

TEST_F(GlMemoryImportTest, MissingImportEntryPointThrowsClosesTheMemoryAndIsLookedUpAgain)
{
    EglProcLookupHook hook(&lookUpWithout);
    g_forward = hook.original();
    g_missing = "glImportMemoryFdEXT";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        int fd = -1;
        RenderTextureId id = memfdId(kImageBytes, fd);
        const struct stat memoryFile = VeyrTest::fileIdentity(fd);
        const int liveBefore = liveTexturesAndMemory();
        EXPECT_EQ(thrownText([&] { gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::Read); }),
                  "glImportMemoryFdEXT missing despite GL_EXT_memory_object_fd");
        EXPECT_EQ(VeyrTest::descriptorsOf(memoryFile), 0);
        EXPECT_EQ(liveTexturesAndMemory(), liveBefore);
    }
    // Found now: the failure was not remembered, so the import gets as far as GL's judgement.
    g_missing = nullptr;
    int fd = -1;
    RenderTextureId id = memfdId(kImageBytes, fd);
    const std::string thrown =
        thrownText([&] { gl->getSharedRenderTexture(std::move(id), SharedTextureAccess::Read); });
    EXPECT_EQ(thrown.rfind("Incomplete framebuffer: ", 0), 0u) << thrown;
}

} // namespace
