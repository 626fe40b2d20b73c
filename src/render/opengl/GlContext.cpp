// GlContext: the typed GL calls and their cache, the implementation queries and the whole-state
// functions (textures are in GlContextTextures.cpp). Every GL call goes through the GL function
// table, so that the library loads GL itself and tests can count calls.
#include "render/opengl/GlContext.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/opengl/GlDebugOutput.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/GlPlatform.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

namespace Veyr {

namespace {

// Enumerations print their numbers in unsigned decimal in error texts.
template <class E>
unsigned long long number(E value)
{
    return static_cast<unsigned long long>(value);
}

GLenum enableKeyCap(GlEnableKey key)
{
    // The check guards callers too: setEnabled uses the key as an array index, so a value other
    // than Blend has to throw here first.
    if (key != GlEnableKey::Blend)
        Details::ThrowStream("unknown enable key ") << number(key);
    return GL_BLEND;
}

GLenum bufferTarget(GlBufferType type)
{
    return type == GlBufferType::ArrayBuffer ? GL_ARRAY_BUFFER : GL_ELEMENT_ARRAY_BUFFER;
}

GLenum stringKeyName(GlGetStringKey key)
{
    switch (key) {
    case GlGetStringKey::Extensions:
        return GL_EXTENSIONS;
    case GlGetStringKey::Version:
        return GL_VERSION;
    }
    // Reached by a value outside the enumeration, since both named keys return from the switch.
    Details::ThrowStream("unknown string key ") << number(key);
}

// Reads one integer that GL leaves at -1 when it refuses the query.
GLint queryInteger(GLenum name)
{
    // A refused query writes nothing, so the -1 survives and the callers take a negative answer as
    // failure. Starting at 0 would make a refusal look like "nothing bound".
    GLint value = -1;
    GL::glGetIntegerv(name, &value);
    return value;
}

// Room for the source and for the info log of a shader that failed to compile.
constexpr GLsizei shaderTextBufferSize = 130048;

} // namespace

// Stores a reference and makes no GL call. The state has to match GL already, because the cached
// operations skip calls on its word alone.
GlContext::GlContext(GlState& state, bool /*ownsContext*/) : state_(state) {}

// Capabilities.

void GlContext::setEnabled(GlEnableKey key, bool enabled)
{
    // Comes before the array access below: an unknown key throws here instead of indexing past the
    // single entry of enabledStates.
    const GLenum cap = enableKeyCap(key);
    bool& cached = state_.enabledStates[static_cast<size_t>(key)];
    if (cached == enabled)
        return;
    if (enabled)
        GL::glEnable(cap);
    else
        GL::glDisable(cap);
    // Written last through the reference, so an exception from the GL call leaves the cache at the
    // old value and the next call tries again.
    cached = enabled;
}

bool GlContext::isEnabled(GlEnableKey key) const { return GL::glIsEnabled(enableKeyCap(key)) == GL_TRUE; }

// Viewport.

void GlContext::viewport(const std::array<int, 4>& rect)
{
    // The four numbers are compared as a whole: setting {0, 0, 800, 600} twice reaches GL once,
    // while a change of the height alone sends all four again.
    if (state_.viewport == rect)
        return;
    GL::glViewport(rect[0], rect[1], rect[2], rect[3]);
    state_.viewport = rect;
}

std::array<int, 4> GlContext::getCurrentViewport() const
{
    // GL writes four integers for this query, so the array must hold four. Unlike the
    // single-integer queries, a refusal is not detected here and reads as four zeros.
    std::array<GLint, 4> rect{};
    GL::glGetIntegerv(GL_VIEWPORT, rect.data());
    return {rect[0], rect[1], rect[2], rect[3]};
}

// Framebuffers.

unsigned GlContext::genFramebuffer()
{
    GLuint name = 0;
    GL::glGenFramebuffers(1, &name);
    return name;
}

void GlContext::deleteFramebuffer(unsigned name)
{
    GL::glDeleteFramebuffers(1, &name);
    // GL falls back to the default framebuffer when the bound one goes.
    if (state_.framebuffer == name)
        state_.framebuffer = 0;
}

void GlContext::bindFramebuffer(unsigned name)
{
    if (state_.framebuffer == name)
        return;
    // GL_FRAMEBUFFER binds for drawing and for reading at once, which is why one cached name can
    // stand for both.
    GL::glBindFramebuffer(GL_FRAMEBUFFER, name);
    state_.framebuffer = name;
}

unsigned GlContext::getFramebufferBinding() const
{
    // GL answers with the draw binding; a different framebuffer bound for reading alone would not
    // show here.
    const GLint name = queryInteger(GL_FRAMEBUFFER_BINDING);
    if (name < 0)
        Details::ThrowStream("GetFramebufferBinding: ") << name;
    return static_cast<unsigned>(name);
}

void GlContext::checkFramebufferComplete()
{
    // Judges the framebuffer bound at the moment, so the caller binds and attaches first. A failed
    // check gives status 0, which ends in the throw as well.
    const GLenum status = GL::glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE)
        return;
    // The name comes from GL and not from the cache, so the text tells which framebuffer was
    // really bound. The status prints in decimal: GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT, 0x8CD6,
    // appears as 36054.
    const unsigned bound = getFramebufferBinding();
    Details::ThrowStream("Incomplete framebuffer: ") << bound << ", " << static_cast<unsigned>(status);
}

bool GlContext::isFramebuffer(unsigned name) const
{
    // glIsFramebuffer answers false for 0, although the default framebuffer can be bound. It also
    // answers false for a name from genFramebuffer that was never bound.
    if (name == 0)
        return true;
    return GL::glIsFramebuffer(name) == GL_TRUE;
}

// Shaders and programs.

unsigned GlContext::createShader(GlShaderType type)
{
    return GL::glCreateShader(type == GlShaderType::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
}

// A shader still attached to a program is merely marked by GL and goes away once it is detached,
// so it may be deleted right after linking.
void GlContext::deleteShader(unsigned shader) { GL::glDeleteShader(shader); }

void GlContext::shaderSource(unsigned shader, const char* source)
{
    // The built-in sources carry no version line, so that each platform can name the GLSL
    // version its GL accepts.
    std::string text = Details::glslVersionLine();
    text += source;
    const GLchar* whole = text.c_str();
    // A null length array tells GL that the text ends at its terminating zero. GL copies the text
    // during the call, so the local string may die afterwards.
    GL::glShaderSource(shader, 1, &whole, nullptr);
}

void GlContext::compileShader(unsigned shader)
{
    GL::glCompileShader(shader);
    // Starts as a failure, so a status query that GL refuses is not mistaken for a successful
    // compilation.
    GLint status = 0;
    GL::glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE)
        return;

    // The source as GL holds it and the info log, so that the line numbers of the log can be
    // read against the text it speaks of.
    std::vector<GLchar> buffer(shaderTextBufferSize, 0);
    std::string report;
    GLsizei length = 0;
    GL::glGetShaderSource(shader, shaderTextBufferSize, &length, buffer.data());
    if (length > 0) {
        report.append(buffer.data(), static_cast<size_t>(length));
        report += "\n\n";
    }
    // Reset because a refused log query would leave the source's length here, and the source still
    // in the buffer would be reported a second time as the log.
    length = 0;
    GL::glGetShaderInfoLog(shader, shaderTextBufferSize, &length, buffer.data());
    if (length > 0)
        report.append(buffer.data(), static_cast<size_t>(length));
    Log(LogLevel::Error) << report;
    Details::ThrowStream("Unable to compile shader");
}

unsigned GlContext::createProgram() { return GL::glCreateProgram(); }

unsigned GlContext::getCurrentProgram() const
{
    const GLint program = queryInteger(GL_CURRENT_PROGRAM);
    if (program < 0)
        Details::ThrowStream("GetCurrentProgram: ") << program;
    return static_cast<unsigned>(program);
}

bool GlContext::isProgramDeletePending(unsigned program) const
{
    // Starts at false, so a refused query, for instance for a name that is no program, reads as
    // not pending.
    GLint pending = GL_FALSE;
    GL::glGetProgramiv(program, GL_DELETE_STATUS, &pending);
    return pending == GL_TRUE;
}

void GlContext::deleteProgram(unsigned program)
{
    // GL keeps a program in use alive after its deletion, so the cache would name a program
    // that only dies once something else is used: unbind it first.
    if (program != 0 && state_.program == program) {
        // With program 7 in use, the cache goes from 7 to 0 along with GL. If GL later gives the
        // name 7 to a new program, useProgram(7) then really binds it instead of being skipped as
        // already current.
        GL::glUseProgram(0);
        state_.program = 0;
    }
    GL::glDeleteProgram(program);
}

void GlContext::useProgram(unsigned program)
{
    if (state_.program == program)
        return;
    GL::glUseProgram(program);
    state_.program = program;
}

void GlContext::attachShader(unsigned program, unsigned shader) { GL::glAttachShader(program, shader); }

void GlContext::bindAttribLocation(unsigned program, unsigned index, const char* name)
{
    // Takes effect at the next link, so it has to come before linkProgram; a program already
    // linked keeps its locations.
    GL::glBindAttribLocation(program, index, name);
}

int GlContext::getUniformLocation(unsigned program, const char* name)
{
    // Needs a linked program. A name that is unknown, or that the linker dropped as unused, gives
    // -1, which the uniform setters below refuse.
    return GL::glGetUniformLocation(program, name);
}

void GlContext::bindFragDataLocation(unsigned program, unsigned colorNumber, const char* name)
{
    // Like attribute locations, this counts from the next link on and must precede linkProgram.
    GL::glBindFragDataLocation(program, colorNumber, name);
}

// Linking is not checked: a program that failed to link shows when it is drawn with.
void GlContext::linkProgram(unsigned program) { GL::glLinkProgram(program); }

// Uniforms.

void GlContext::uniformMatrix(int location, const float* sixteen)
{
    // GL silently ignores location -1, so without this check a missing uniform would go unnoticed
    // and the draw would run with the old value.
    if (location < 0)
        Details::ThrowStream("Negative matrix location");
    // GL_FALSE means no transposing: the sixteen floats are read column by column.
    GL::glUniformMatrix4fv(location, 1, GL_FALSE, sixteen);
}

void GlContext::uniformVec2(int location, Veyr_Vec2 value)
{
    if (location < 0)
        Details::ThrowStream("Invalid vec2 location");
    GL::glUniform2f(location, value.x, value.y);
}

void GlContext::uniformVec4(int location, float x, float y, float z, float w)
{
    if (location < 0)
        Details::ThrowStream("Invalid vec4 location");
    GL::glUniform4f(location, x, y, z, w);
}

// Clearing and drawing.

void GlContext::clearColor(float r, float g, float b, float a) { GL::glClearColor(r, g, b, a); }

void GlContext::clear(GlBufferBit bit)
{
    // Fills the bound framebuffer. The clear color is not part of GlState, so setGlState does not
    // bring back an earlier one; set it before clearing.
    GL::glClear(bit == GlBufferBit::Color ? GL_COLOR_BUFFER_BIT : GL_DEPTH_BUFFER_BIT);
}

void GlContext::drawElements(size_t count)
{
    // The null pointer is byte offset 0 into the element buffer of the bound vertex array. The
    // count is of indices, not triangles: a rectangle made of two triangles needs 6.
    GL::glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(count), GL_UNSIGNED_INT, nullptr);
}

// Buffers and vertex arrays.

unsigned GlContext::genBuffer()
{
    GLuint name = 0;
    GL::glGenBuffers(1, &name);
    return name;
}

void GlContext::deleteBuffer(unsigned buffer) { GL::glDeleteBuffers(1, &buffer); }

// Buffer bindings have no entry in GlState, so each call reaches GL. The element buffer binding
// belongs to the bound vertex array and changes with it: bind the vertex array first.
void GlContext::bindBuffer(GlBufferType type, unsigned buffer) { GL::glBindBuffer(bufferTarget(type), buffer); }

void GlContext::bufferData(GlBufferType type, size_t bytes, const void* data)
{
    // Replaces the whole storage of the buffer bound to that target. With null data GL reserves
    // the bytes and leaves their content undefined.
    GL::glBufferData(bufferTarget(type), static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
}

unsigned GlContext::genVertexArray()
{
    GLuint name = 0;
    GL::glGenVertexArrays(1, &name);
    return name;
}

unsigned GlContext::getCurrentVertexArray() const
{
    const GLint vao = queryInteger(GL_VERTEX_ARRAY_BINDING);
    if (vao < 0)
        Details::ThrowStream("GetCurrentVertexArray: ") << vao;
    return static_cast<unsigned>(vao);
}

void GlContext::deleteVertexArray(unsigned vao)
{
    GL::glDeleteVertexArrays(1, &vao);
    // GL goes back to vertex array 0 when the bound one is deleted. Without the same step here, a
    // new array given the reused name would be skipped by bindVertexArray as already bound.
    if (state_.vao == vao)
        state_.vao = 0;
}

void GlContext::bindVertexArray(unsigned vao)
{
    if (state_.vao == vao)
        return;
    GL::glBindVertexArray(vao);
    state_.vao = vao;
}

void GlContext::vertexAttribPointer(unsigned index, int components, size_t stride, size_t offset)
{
    // The array buffer bound now is recorded in the bound vertex array, so both must be bound
    // before this call. For two position floats followed by two texture floats, the stride is 16
    // and the second offset 8.
    GL::glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, static_cast<GLsizei>(stride),
                              reinterpret_cast<const void*>(offset));
}

void GlContext::enableVertexAttribArray(unsigned index) { GL::glEnableVertexAttribArray(index); }

// Sync objects.

GLsync GlContext::fenceSync() { return GL::glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0); }

void GlContext::deleteSync(GLsync sync) { GL::glDeleteSync(sync); }

GlWaitResult GlContext::clientWaitSync(GLsync sync, uint64_t timeoutNanoseconds)
{
    // The flush bit sends pending commands on their way first. Without it the fence might still
    // sit in the queue, and the wait could run into its timeout for nothing.
    const GLenum result = GL::glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNanoseconds);
    switch (result) {
    case GL_ALREADY_SIGNALED:
        return GlWaitResult::AlreadySignaled;
    case GL_TIMEOUT_EXPIRED:
        return GlWaitResult::TimeoutExpired;
    case GL_CONDITION_SATISFIED:
        return GlWaitResult::ConditionSatisfied;
    case GL_WAIT_FAILED:
        return GlWaitResult::WaitFailed;
    default:
        // Timeout and failure are ordinary results for the caller to judge; this throw is for a
        // value outside the four that GL defines.
        Details::ThrowStream("Unknown result from glClientWaitSync: ") << static_cast<unsigned>(result);
    }
}

// Blending.

void GlContext::blendFunc(BlendFunc factors)
{
    if (state_.blendFunc == factors)
        return;
    GL::glBlendFunc(factors.src, factors.dst);
    state_.blendFunc = factors;
}

GlContext::BlendFunc GlContext::getBlendFunc() const
{
    // GL_ZERO is a valid factor with the value 0, so the test below has to be for a negative
    // number and not for zero.
    const GLint src = queryInteger(GL_BLEND_SRC);
    if (src < 0)
        Details::ThrowStream("Unable to get src factor");
    const GLint dst = queryInteger(GL_BLEND_DST);
    if (dst < 0)
        Details::ThrowStream("Unable to get dst factor");
    return {static_cast<uint32_t>(src), static_cast<uint32_t>(dst)};
}

// Queries of the implementation.

std::pair<int, int> GlContext::getVersion() const
{
    const std::string text = getString(GlGetStringKey::Version);
    try {
        // "<major>.<minor>" followed by a period or a space, e.g. "4.5 (Core Profile) Mesa 18.0.5"
        // or "3.3.0 NVIDIA 390.48"; only leading digits count.
        const size_t first = text.find('.');
        if (first == std::string::npos)
            Details::ThrowStream("no first period");
        const size_t period = text.find('.', first + 1);
        const size_t space = text.find(' ', first + 1);
        // npos is the largest size_t, so the minimum picks whichever separator exists. In "4.5
        // (Core Profile) Mesa 18.0.5" the space at 3 beats the later period, and the minor version
        // is the one character at 2.
        const size_t end = std::min(period, space);
        if (end == std::string::npos)
            Details::ThrowStream("no second period");
        // strtol stops at the first character that is no digit and gives 0 when there is none to
        // read, so odd text yields 0 here rather than an exception.
        const int major = static_cast<int>(std::strtol(text.substr(0, first).c_str(), nullptr, 10));
        const int minor = static_cast<int>(std::strtol(text.substr(first + 1, end - first - 1).c_str(), nullptr, 10));
        return {major, minor};
    } catch (const std::exception& e) {
        // The throws inside the try block land here too, so those failures carry the same prefix
        // and the full version text. An empty text from getString ends here as "no first period".
        Details::ThrowStream("Unable to parse GL version: ") << text << ": " << e.what();
    }
}

std::string GlContext::getString(GlGetStringKey key) const
{
    // For Extensions, the test below calls getVersion, which calls back into this function with
    // Version. That key fails the first half of the test, so the nesting stops there.
    const GLenum name = stringKeyName(key);
    // From GL 3 on the extensions are listed one by one; the whole list is read from a
    // compatibility context only.
    if (key == GlGetStringKey::Extensions && getVersion().first > 2) {
        // Stays 0 when the query is refused, which gives an empty list.
        GLint count = 0;
        GL::glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        if (count < 0)
            Details::ThrowStream("invalid number of extensions: ") << count;
        std::string list;
        for (GLint i = 0; i < count; ++i) {
            if (i > 0)
                list += ' ';
            // A null entry is skipped but its space remains, leaving two spaces in a row; the word
            // test of hasExtension copes with that.
            if (const GLubyte* extension = GL::glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)))
                list += reinterpret_cast<const char*>(extension);
        }
        return list;
    }
    const GLubyte* text = GL::glGetString(name);
    // Building a std::string from null is undefined, so a refused query becomes an empty string.
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

bool GlContext::hasExtension(const std::string& name) const
{
    const std::string list = getString(GlGetStringKey::Extensions);
    // A name counts only as a whole word: GL_EXT_memory_object is not GL_EXT_memory_object_fd.
    for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
        // Searching GL_EXT_memory_object in "GL_EXT_memory_object_fd GL_EXT_memory_object": the
        // hit at 0 ends at 20 before an underscore and is passed over; the hit at 24 follows a
        // space and ends the list, so it counts.
        const size_t after = at + name.size();
        const bool starts = at == 0 || list[at - 1] == ' ';
        const bool ends = after == list.size() || list[after] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

void GlContext::enableDebugOutputIfPossible()
{
    // The extension query is handed over as a function, so that a failure of the query can be
    // caught and logged there with the others.
    enableGlDebugOutputIfPossible([this] { return hasExtension("GL_KHR_debug"); }, this);
}

// Whole states.

GlState fetchGlState(const GlContext& gl)
{
    // Reads from GL without touching the context's own cache, so a caller who wants the cache
    // renewed has to store the result there.
    GlState state;
    state.enabledStates[0] = gl.isEnabled(GlEnableKey::Blend);
    state.framebuffer = gl.getFramebufferBinding();
    state.program = gl.getCurrentProgram();
    // The slots must follow the numeric values of GlTexType, because validateState uses the type
    // itself as index. The bindings are those of the active texture unit.
    state.texture[0] = gl.getCurrentTexture(GlTexType::Tex2D);
    state.texture[1] = gl.getCurrentTexture(GlTexType::CubeMap);
    state.texture[2] = gl.getCurrentTexture(GlTexType::Rectangle);
    state.viewport = gl.getCurrentViewport();
    state.vao = gl.getCurrentVertexArray();
    state.blendFunc = gl.getBlendFunc();
    return state;
}

void setGlState(GlContext& gl, const GlState& state)
{
    // Each step updates its own cache entry, so an exception midway leaves the earlier fields
    // applied and cached and the later ones as they were.
    gl.setEnabled(GlEnableKey::Blend, state.enabledStates[0]);
    gl.bindFramebuffer(state.framebuffer);
    gl.useProgram(state.program);
    gl.bindTexture(GlTexType::Tex2D, state.texture[0]);
    gl.bindTexture(GlTexType::CubeMap, state.texture[1]);
    gl.bindTexture(GlTexType::Rectangle, state.texture[2]);
    gl.viewport(state.viewport);
    gl.bindVertexArray(state.vao);
    gl.blendFunc(state.blendFunc);
}

void validateState(const GlContext& gl, const GlState& state)
{
    // Compares the given state with GL itself, not with the context's cache. These live queries
    // may make the driver wait for earlier commands, which makes this costly in a frame.
    if (state.enabledStates[0] != gl.isEnabled(GlEnableKey::Blend))
        Details::ThrowStream("bad cache: state.enabledStates[i] != gl.isEnabled(static_cast<GlEnableKey>(i))");
    if (state.framebuffer != gl.getFramebufferBinding())
        Details::ThrowStream("bad cache: state.framebuffer != gl.getFramebufferBinding()");
    if (state.program != gl.getCurrentProgram())
        Details::ThrowStream("bad cache: state.program != gl.getCurrentProgram()");
    for (GlTexType type : {GlTexType::Tex2D, GlTexType::CubeMap, GlTexType::Rectangle})
        if (state.texture[static_cast<size_t>(type)] != gl.getCurrentTexture(type))
            Details::ThrowStream(
                "bad cache: state.texture[i] != gl.getCurrentTexture(static_cast<GlTexType>(i))");
    if (state.viewport != gl.getCurrentViewport())
        Details::ThrowStream("bad cache: state.viewport != gl.getCurrentViewport()");
    if (state.vao != gl.getCurrentVertexArray())
        Details::ThrowStream("bad cache: state.vao != gl.getCurrentVertexArray()");
    if (state.blendFunc != gl.getBlendFunc())
        Details::ThrowStream("bad cache: state.blendFunc != gl.getBlendFunc()");
}

} // namespace Veyr
