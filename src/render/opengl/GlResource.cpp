// Each kind of GL name deleted with its own call, and the report of a deletion that could not run.
#include "render/opengl/GlResource.h"

#include "common/Log.h"

namespace Veyr {
namespace Details {

namespace {

const char* kindText(GlResourceType type)
{
    switch (type) {
    case GlResourceType::Buffer:
        return "buffer";
    case GlResourceType::VertexArray:
        return "vertex array";
    case GlResourceType::Framebuffer:
        return "framebuffer";
    case GlResourceType::Texture:
        return "texture";
    case GlResourceType::Shader:
        return "shader";
    case GlResourceType::Program:
        return "program";
    case GlResourceType::Sync:
        return "sync object";
    }
    return "object";
}

} // namespace

void deleteGlName(GlContext& gl, GlResourceType type, GLuint name)
{
    switch (type) {
    case GlResourceType::Buffer:
        gl.deleteBuffer(name);
        return;
    case GlResourceType::VertexArray:
        gl.deleteVertexArray(name);
        return;
    case GlResourceType::Framebuffer:
        gl.deleteFramebuffer(name);
        return;
    case GlResourceType::Texture:
        gl.deleteTexture(name);
        return;
    case GlResourceType::Shader:
        gl.deleteShader(name);
        return;
    case GlResourceType::Program:
        gl.deleteProgram(name);
        return;
    case GlResourceType::Sync:
        break;
    }
}

void deleteGlName(GlContext& gl, GlResourceType, GLsync name) { gl.deleteSync(name); }

void logGlDeletionFailure(GlResourceType type, std::exception_ptr failure)
{
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            Log(LogLevel::Error) << "Unable to delete GL " << kindText(type) << ": " << e.what();
        } catch (...) {
            Log(LogLevel::Error) << "Unable to delete GL " << kindText(type) << ": unknown exception";
        }
    } catch (...) {
        // Called from destructors: nothing may leave, not even a failure to log.
    }
}

} // namespace Details
} // namespace Veyr
