// The one way the OpenGL backend talks to GL: typed calls through the GL function table, fixed
// error texts, and a cache of the state the backend changes, so that setting a value GL already
// holds costs no GL call.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "render/GlmLayout.h"
#include "render/opengl/GlEnums.h"

#include <VeyrClient.h>

#include <GL/gl.h>
#include <GL/glext.h>
#include <glm/vec2.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Veyr {

enum class ImageFormat : uint32_t;
struct GlState;

// A view of the backend's GL state cache for one GL job: made while the backend's context is
// current on the calling thread, used by that thread only, and dropped when the job ends. It
// owns nothing and makes no GL call when destroyed; the cache lives in the GlState, which
// outlives every GlContext made over it.
//
// The cache is trusted: the operations marked cached call GL only when the argument differs
// from the cached value, and write the cache only after the GL call returned. It stays true as
// long as every change of the cached state goes through here (a borrowed context is re-read
// with fetchGlState before each job). Texture bindings are cached per target on the active
// unit, which this class never changes.
//
// Every failure is a std::runtime_error with a fixed text. A type or key that has no GL value
// throws before GL or the cache is touched. GL errors are not checked after ordinary calls.
class VEYR_EXPORT GlContext {
public:
    // Blend factors: two GL enum values, source first.
    struct BlendFunc {
        uint32_t src;
        uint32_t dst;
    };

    // ownsContext says whether the backend owns its GL context or borrowed it from the
    // application; nothing here depends on it.
    GlContext(GlState& state, bool ownsContext);
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    // Capabilities.
    void setEnabled(GlEnableKey key, bool enabled); // cached
    bool isEnabled(GlEnableKey key) const;          // live

    // Viewport: x, y, width, height.
    void viewport(const std::array<int, 4>& rect); // cached
    std::array<int, 4> getCurrentViewport() const; // live

    // Framebuffers.
    unsigned genFramebuffer();
    void deleteFramebuffer(unsigned name);
    void framebufferTexture(unsigned texture, GlTexType type);
    void bindFramebuffer(unsigned name);     // cached
    unsigned getFramebufferBinding() const;  // live
    void checkFramebufferComplete();
    bool isFramebuffer(unsigned name) const; // 0 is the default framebuffer: no GL call

    // Shaders and programs.
    unsigned createShader(GlShaderType type);
    void deleteShader(unsigned shader);
    // Puts the build's GLSL version line in front of the source.
    void shaderSource(unsigned shader, const char* source);
    // A failed compilation logs the source and the info log as one Error line, then throws;
    // the shader object stays with the caller.
    void compileShader(unsigned shader);
    unsigned createProgram();
    unsigned getCurrentProgram() const; // live
    // True when the program was deleted while in use: GL keeps it only until it stops being used.
    bool isProgramDeletePending(unsigned program) const; // live
    void deleteProgram(unsigned program);
    void useProgram(unsigned program); // cached
    void attachShader(unsigned program, unsigned shader);
    void bindAttribLocation(unsigned program, unsigned index, const char* name);
    int getUniformLocation(unsigned program, const char* name);
    void bindFragDataLocation(unsigned program, unsigned colorNumber, const char* name);
    void linkProgram(unsigned program);

    // Uniforms of the program in use; a negative location throws.
    void uniformMatrix(int location, const float* sixteen);
    void uniformVec2(int location, Veyr_Vec2 value);
    void uniformVec4(int location, float x, float y, float z, float w);

    // Clearing and drawing.
    void clearColor(float r, float g, float b, float a);
    void clear(GlBufferBit bit);
    // Triangles of 32-bit indices from the start of the bound element buffer.
    void drawElements(size_t count);

    // Buffers and vertex arrays.
    unsigned genBuffer();
    void deleteBuffer(unsigned buffer);
    void bindBuffer(GlBufferType type, unsigned buffer);
    void bufferData(GlBufferType type, size_t bytes, const void* data);
    unsigned genVertexArray();
    unsigned getCurrentVertexArray() const; // live
    void deleteVertexArray(unsigned vao);
    void bindVertexArray(unsigned vao); // cached
    // Float components, not normalized; offset is a byte offset into the bound array buffer.
    void vertexAttribPointer(unsigned index, int components, size_t stride, size_t offset);
    void enableVertexAttribArray(unsigned index);

    // Textures.
    unsigned genTexture();
    unsigned getCurrentTexture(GlTexType type) const; // live
    void deleteTexture(unsigned texture);
    void bindTexture(GlTexType type, unsigned texture); // cached
    bool isTexture(unsigned texture) const;
    // face: a cube face 0 to 5, or -1 for the whole texture. Sets an unpack alignment of 1.
    // Blue-first formats go up under the red-first GL format, unconverted.
    void texImage2D(GlTexType type, int face, int width, int height, ImageFormat format,
                    const void* pixels, size_t byteCount);
    void texParameter(GlTexType type, GlTexParamType param, GlTexParamValue value);
    // Finds the target a texture name was made for by binding it to each in turn; the
    // texture stays bound there.
    GlTexType figureTextureType(unsigned texture);
    // Level 0; a cube map answers the size of its +X face.
    glm::ivec2 getTextureSize(GlTexType type) const;

    // Sync objects.
    GLsync fenceSync();
    void deleteSync(GLsync sync);
    GlWaitResult clientWaitSync(GLsync sync, uint64_t timeoutNanoseconds);

    // Blending.
    void blendFunc(BlendFunc factors); // cached
    BlendFunc getBlendFunc() const;    // live

    // The implementation: major and minor version from GL_VERSION.
    std::pair<int, int> getVersion() const;
    // Extensions: the list joined with single spaces, read anew on every call.
    std::string getString(GlGetStringKey key) const;
    // Whole-word match against the live extension list.
    bool hasExtension(const std::string& name) const;
    // Turns on synchronous GL debug output into the log when GL_KHR_debug is there; logs and
    // swallows every failure. The messages name this GlContext as their user parameter.
    void enableDebugOutputIfPossible();

private:
    GlState& state_;
};

inline bool operator==(const GlContext::BlendFunc& a, const GlContext::BlendFunc& b)
{
    return a.src == b.src && a.dst == b.dst;
}
inline bool operator!=(const GlContext::BlendFunc& a, const GlContext::BlendFunc& b) { return !(a == b); }

// The GL state a backend changes, as the cache believes it to be or as a draw wants it. A
// plain value: the backend keeps one per context and copies at will.
struct VEYR_EXPORT GlState {
    // One entry per GlEnableKey.
    std::array<bool, 1> enabledStates{};
    uint32_t framebuffer = 0;
    uint32_t program = 0;
    // Per GlTexType: Tex2D, CubeMap, Rectangle.
    std::array<uint32_t, 3> texture{};
    // x, y, width, height.
    std::array<int32_t, 4> viewport{};
    uint32_t vao = 0;
    GlContext::BlendFunc blendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
};

// The live GL state, read field by field; a failing query's exception passes through.
VEYR_EXPORT GlState fetchGlState(const GlContext& gl);

// Applies a whole state through the cached operations: only fields that differ from the
// context's cache reach GL, so an equal state costs no GL call.
VEYR_EXPORT void setGlState(GlContext& gl, const GlState& state);

// A checking aid: throws at the first field of state that differs from the live GL state.
VEYR_EXPORT void validateState(const GlContext& gl, const GlState& state);

} // namespace Veyr
