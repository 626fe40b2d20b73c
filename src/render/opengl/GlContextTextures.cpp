// GlContext's texture operations: the GL targets of the texture types, uploads, parameters, and
// finding out what an application's texture name is.
#include "render/opengl/GlContext.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "render/image/Image.h"
#include "render/opengl/GlFunctionTable.h"

namespace Veyr {

namespace {

// Enumerations print their numbers in unsigned decimal in error texts.
template <class E>
unsigned long long number(E value)
{
    return static_cast<unsigned long long>(value);
}

// face -1 names the whole texture; only a cube map has faces.
GLenum textureTarget(GlTexType type, int face)
{
    switch (type) {
    case GlTexType::Tex2D:
        return GL_TEXTURE_2D;
    case GlTexType::CubeMap:
        if (face == -1)
            return GL_TEXTURE_CUBE_MAP;
        if (face < 0 || face > 5)
            Details::ThrowStream("unknown type ") << number(type);
        return static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face);
    case GlTexType::Rectangle:
        return GL_TEXTURE_RECTANGLE;
    }
    Details::ThrowStream("unknown texture type ") << number(type);
}

GLenum textureBindingQuery(GlTexType type)
{
    switch (type) {
    case GlTexType::Tex2D:
        return GL_TEXTURE_BINDING_2D;
    case GlTexType::CubeMap:
        return GL_TEXTURE_BINDING_CUBE_MAP;
    case GlTexType::Rectangle:
        return GL_TEXTURE_BINDING_RECTANGLE;
    }
    Details::ThrowStream("unknown texture type ") << number(type);
}

GLenum texParamName(GlTexParamType param)
{
    switch (param) {
    case GlTexParamType::MagFilter:
        return GL_TEXTURE_MAG_FILTER;
    case GlTexParamType::MinFilter:
        return GL_TEXTURE_MIN_FILTER;
    case GlTexParamType::WrapR:
        return GL_TEXTURE_WRAP_R;
    case GlTexParamType::WrapS:
        return GL_TEXTURE_WRAP_S;
    case GlTexParamType::WrapT:
        return GL_TEXTURE_WRAP_T;
    }
    Details::ThrowStream("unknown param type type ") << number(param);
}

GLint texParamValue(GlTexParamValue value)
{
    switch (value) {
    case GlTexParamValue::Nearest:
        return GL_NEAREST;
    case GlTexParamValue::Linear:
        return GL_LINEAR;
    case GlTexParamValue::ClampToEdge:
        return GL_CLAMP_TO_EDGE;
    }
    Details::ThrowStream("unknown param value ") << number(value);
}

struct PixelFormat {
    GLenum internalFormat;
    GLenum format; // of the bytes handed over
    bool compressed;
};

// Blue-first layouts go up as GL_BGR/GL_BGRA into red-first textures: GL reorders the channels
// as it reads, so the picture keeps its colours.
PixelFormat pixelFormat(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Gray8:
        return {GL_RED, GL_RED, false};
    case ImageFormat::RGB24:
        return {GL_RGB, GL_RGB, false};
    case ImageFormat::BGR24:
        return {GL_RGB, GL_BGR, false};
    case ImageFormat::RGBA32:
        return {GL_RGBA, GL_RGBA, false};
    case ImageFormat::BGRA32:
        return {GL_RGBA, GL_BGRA, false};
    case ImageFormat::DXT1:
        return {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, true};
    }
    return {GL_RGB, GL_RGB, false};
}

// Reads one integer that GL leaves at -1 when it refuses the query.
GLint queryInteger(GLenum name)
{
    GLint value = -1;
    GL::glGetIntegerv(name, &value);
    return value;
}

void appendGlErrorName(Log& log, GLenum error)
{
    switch (error) {
    case GL_INVALID_ENUM:
        log << "GL_INVALID_ENUM";
        return;
    case GL_INVALID_VALUE:
        log << "GL_INVALID_VALUE";
        return;
    case GL_INVALID_OPERATION:
        log << "GL_INVALID_OPERATION";
        return;
    case GL_OUT_OF_MEMORY:
        log << "GL_OUT_OF_MEMORY";
        return;
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        log << "GL_INVALID_FRAMEBUFFER_OPERATION";
        return;
    default:
        log << static_cast<unsigned>(error);
    }
}

} // namespace

void GlContext::framebufferTexture(unsigned texture, GlTexType type)
{
    GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, textureTarget(type, -1), texture, 0);
}

unsigned GlContext::genTexture()
{
    GLuint name = 0;
    GL::glGenTextures(1, &name);
    return name;
}

unsigned GlContext::getCurrentTexture(GlTexType type) const
{
    const GLint texture = queryInteger(textureBindingQuery(type));
    if (texture < 0)
        Details::ThrowStream("GetCurrentTexture: ") << texture;
    return static_cast<unsigned>(texture);
}

void GlContext::deleteTexture(unsigned texture)
{
    GL::glDeleteTextures(1, &texture);
    // GL unbinds a deleted texture from every target of the active unit.
    for (uint32_t& bound : state_.texture)
        if (bound == texture)
            bound = 0;
}

void GlContext::bindTexture(GlTexType type, unsigned texture)
{
    const GLenum target = textureTarget(type, -1);
    uint32_t& cached = state_.texture[static_cast<size_t>(type)];
    if (cached == texture)
        return;
    GL::glBindTexture(target, texture);
    cached = texture;
}

bool GlContext::isTexture(unsigned texture) const { return GL::glIsTexture(texture) == GL_TRUE; }

void GlContext::texImage2D(GlTexType type, int face, int width, int height, ImageFormat format,
                           const void* pixels, size_t byteCount)
{
    const GLenum target = textureTarget(type, face);
    const PixelFormat gl = pixelFormat(format);
    // Rows of 24-bit and 8-bit pictures are tightly packed, not padded to four bytes.
    GL::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (gl.compressed)
        GL::glCompressedTexImage2D(target, 0, gl.format, width, height, 0, static_cast<GLsizei>(byteCount), pixels);
    else
        GL::glTexImage2D(target, 0, static_cast<GLint>(gl.internalFormat), width, height, 0, gl.format,
                         GL_UNSIGNED_BYTE, pixels);
}

void GlContext::texParameter(GlTexType type, GlTexParamType param, GlTexParamValue value)
{
    const GLenum target = textureTarget(type, -1);
    const GLenum name = texParamName(param);
    const GLint mapped = texParamValue(value);
    GL::glTexParameteri(target, name, mapped);
}

GlTexType GlContext::figureTextureType(unsigned texture)
{
    // The answer is read from glGetError after each trial bind, so an error left by earlier
    // code must go first; it is reported rather than lost.
    for (GLenum error = GL::glGetError(); error != GL_NO_ERROR; error = GL::glGetError()) {
        Log log(LogLevel::Warning);
        log << "Unchecked GL error: ";
        appendGlErrorName(log, error);
    }
    if (GL::glIsTexture(texture) != GL_TRUE)
        Details::ThrowStream("Invalid texture: ") << texture;

    // GL refuses to bind a name to a target other than the one it was first bound to.
    for (GlTexType type : {GlTexType::Tex2D, GlTexType::CubeMap, GlTexType::Rectangle}) {
        uint32_t& cached = state_.texture[static_cast<size_t>(type)];
        if (cached == texture)
            return type;
        GL::glBindTexture(textureTarget(type, -1), texture);
        if (GL::glGetError() == GL_NO_ERROR) {
            cached = texture;
            return type;
        }
    }
    Details::ThrowStream("Unable to determine type of texture: ") << texture;
}

glm::ivec2 GlContext::getTextureSize(GlTexType type) const
{
    // GL answers size queries of a cube map only per face; all faces of a complete cube map
    // have one size.
    const GLenum target = textureTarget(type, type == GlTexType::CubeMap ? 0 : -1);
    GLint width = -1;
    GLint height = -1;
    GL::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &width);
    GL::glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &height);
    if (width < 0 || height < 0)
        Details::ThrowStream("GetTextureSize ") << width << " " << height;
    return {width, height};
}

} // namespace Veyr
