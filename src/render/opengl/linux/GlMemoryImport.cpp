// The GL import of shared texture memory and the extension entry points it needs.
#include "render/opengl/linux/GlMemoryImport.h"

#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/opengl/linux/EglProcAddress.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/GlResource.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Veyr {

namespace {

// One process-wide entry point. Read without a lock once found; the lock only keeps
// concurrent first calls to one look-up. A failed look-up stores nothing, so a later call (a
// context of another driver, say) tries again.
class EntryPoint {
public:
    constexpr EntryPoint(const char* name, const char* extension) : name_(name), extension_(extension) {}

    template <typename Fn>
    Fn get()
    {
        EglProc proc = proc_.load(std::memory_order_acquire);
        if (!proc) {
            std::lock_guard<std::mutex> lock(mutex_);
            proc = proc_.load(std::memory_order_relaxed);
            if (!proc) {
                proc = eglProcAddress(name_);
                if (!proc)
                    Details::ThrowStream(name_) << " missing despite " << extension_;
                proc_.store(proc, std::memory_order_release);
            }
        }
        return reinterpret_cast<Fn>(proc);
    }

    void forget() { proc_.store(nullptr, std::memory_order_release); }

private:
    const char* name_;
    const char* extension_;
    std::atomic<EglProc> proc_{nullptr};
    std::mutex mutex_;
};

EntryPoint createMemoryObjects("glCreateMemoryObjectsEXT", "GL_EXT_memory_object");
EntryPoint importMemoryFd("glImportMemoryFdEXT", "GL_EXT_memory_object_fd");
EntryPoint textureStorageMem2D("glTextureStorageMem2DEXT", "GL_EXT_memory_object");
EntryPoint deleteMemoryObjects("glDeleteMemoryObjectsEXT", "GL_EXT_memory_object");

constexpr GLenum kHandleTypeOpaqueFd = 0x9586; // GL_HANDLE_TYPE_OPAQUE_FD_EXT
constexpr GLenum kInternalFormatRGBA8 = 0x8058; // GL_RGBA8

} // namespace

namespace GlExt {

void glCreateMemoryObjectsEXT(GLsizei count, GLuint* memoryObjects)
{
    createMemoryObjects.get<PFNGLCREATEMEMORYOBJECTSEXTPROC>()(count, memoryObjects);
}

void glImportMemoryFdEXT(GLuint memory, GLuint64 size, GLenum handleType, GLint fd)
{
    importMemoryFd.get<PFNGLIMPORTMEMORYFDEXTPROC>()(memory, size, handleType, fd);
}

void glTextureStorageMem2DEXT(GLuint texture, GLsizei levels, GLenum internalFormat, GLsizei width, GLsizei height,
                              GLuint memory, GLuint64 offset)
{
    textureStorageMem2D.get<PFNGLTEXTURESTORAGEMEM2DEXTPROC>()(texture, levels, internalFormat, width, height,
                                                                memory, offset);
}

void glDeleteMemoryObjectsEXT(GLsizei count, const GLuint* memoryObjects)
{
    deleteMemoryObjects.get<PFNGLDELETEMEMORYOBJECTSEXTPROC>()(count, memoryObjects);
}

void forgetEntryPoints()
{
    createMemoryObjects.forget();
    importMemoryFd.forget();
    textureStorageMem2D.forget();
    deleteMemoryObjects.forget();
}

} // namespace GlExt

Backend_OGL::PlatformSharedRenderTexture importSharedRenderTexture(Backend_OGL& backend, GlContext& gl,
                                                                   RenderTextureId id, SharedTextureAccess access)
{
    // The imported texture can be read and drawn to alike, so the access is only judged.
    if (access != SharedTextureAccess::Read && access != SharedTextureAccess::ReadWrite)
        Details::ThrowStream("OpenGLBackend: unexpected shared texture access mode (should be Read or ReadWrite): ")
            << access;
    if (!id.isValid())
        Details::ThrowStream("RenderTextureId not valid: ") << id;
    const glm::ivec2 size = id.getSize();
    const uint64_t memorySize = id.getDeviceMemorySize();
    // The sizes come from another process: storage over less memory than the image needs
    // would let GL read and write past it.
    const uint64_t needed = uint64_t(size.x > 0 ? size.x : 0) * uint64_t(size.y > 0 ? size.y : 0) * 4;
    if (memorySize < needed)
        Details::ThrowStream("OpenGLBackend: shared texture memory too small: deviceMemorySize: ")
            << memorySize << ", needed: " << needed << ", size: " << size.x << "x" << size.y;

    Backend_OGL::PlatformSharedRenderTexture result{GlResource<GlResourceType::Texture>(backend.shared_from_this()),
                                                    RenderTextureId(), glm::ivec2(0, 0)};
    if (!result.texture.id)
        result.texture.id = gl.genTexture();
    const GLuint name = *result.texture.id;
    gl.bindTexture(GlTexType::Tex2D, name);

    // Until GL takes the descriptor, a failure on the way closes it here.
    FileDescriptor memoryFd = id.leak();
    GLuint memory = 0;
    GlExt::glCreateMemoryObjectsEXT(1, &memory);
    // Owned with the name from here, so a failure below deletes both.
    result.texture.memoryObject = memory;
    GlExt::glImportMemoryFdEXT(memory, memorySize, kHandleTypeOpaqueFd, memoryFd.get());
    const int fd = memoryFd.release();
    Log(LogLevel::Debug) << "OpenGLBackend: memory ownership handed back to OpenGL: fd: " << fd
                         << " => handle: " << memory << ", deviceMemorySize: " << memorySize << ", size: " << size.x
                         << "x" << size.y;
    GlExt::glTextureStorageMem2DEXT(name, 1, kInternalFormatRGBA8, size.x, size.y, memory, 0);

    result.size = size;
    result.id = std::move(id);
    return result;
}

namespace Details {

namespace {

// Far longer than any frame: GL work on the memory not finished by then means the GPU is stuck,
// and a release (the texture's, the backend's destruction) must not hang on it.
constexpr uint64_t kReleaseWaitNanoseconds = 3000000000;

// Frees the kept memory objects whose GPU work has finished, waiting for none. A fence signals
// only once all the work before it has finished, so the oldest unfinished one ends the look.
// When none is left, the GPU has finished all it was stuck on, and releases wait again.
void freeFinishedMemory(GlContext& gl, Backend_OGL::MemoryReleases& releases)
{
    while (!releases.kept.empty()) {
        const auto [memoryObject, fence] = releases.kept.front();
        const GlWaitResult result = gl.clientWaitSync(fence, 0);
        if (result != GlWaitResult::AlreadySignaled && result != GlWaitResult::ConditionSatisfied)
            return;
        releases.kept.pop_front();
        gl.deleteSync(fence);
        GlExt::glDeleteMemoryObjectsEXT(1, &memoryObject);
    }
    releases.waitRanOut = false;
}

} // namespace

// The context is current in the job that calls this. GL work submitted earlier (a draw into the
// texture) may still be writing the memory after its call returned, on the driver's own threads:
// the memory goes only once all of it has finished, or it is unmapped under their writes. If it
// does not finish in time, the memory object stays with its fence, freed by a later release
// once the fence has signalled, or by the context's end. A GPU that let one wait run out will
// let the next ones run out too: after the first, the context's releases keep their memory
// objects at once, so that releasing many costs one bound, until the GPU has finished all it was
// stuck on.
void deleteGlMemoryObject(GlContext& gl, Backend_OGL::MemoryReleases& releases, GLuint memoryObject)
{
    freeFinishedMemory(gl, releases);
    if (releases.waitRanOut) {
        // Without a fence the memory object is left to the context's end.
        if (GLsync fence = gl.fenceSync())
            releases.kept.emplace_back(memoryObject, fence);
        Log(LogLevel::Error) << "OpenGLBackend: GPU work on shared texture memory unfinished earlier on this "
                                "context, memory object kept without waiting: handle: "
                             << memoryObject;
        return;
    }
    if (GLsync fence = gl.fenceSync()) {
        const GlWaitResult result = gl.clientWaitSync(fence, kReleaseWaitNanoseconds);
        if (result == GlWaitResult::TimeoutExpired) {
            releases.waitRanOut = true;
            releases.kept.emplace_back(memoryObject, fence);
            Log(LogLevel::Error) << "OpenGLBackend: GPU work on shared texture memory unfinished after "
                                 << kReleaseWaitNanoseconds / 1000000 << " ms, memory object kept: handle: "
                                 << memoryObject;
            return;
        }
        gl.deleteSync(fence);
    }
    GlExt::glDeleteMemoryObjectsEXT(1, &memoryObject);
}

} // namespace Details

} // namespace Veyr
