// Loading images into a GL texture (upside down, since GL's first row is the bottom one), and
// the record that shows the texture to the compositor.
#include "render/opengl/TextureOGL.h"

#include "common/ThrowStream.h"
#include "render/TextureRef.h"
#include "render/image/Image.h"

namespace Veyr {

Texture_OGL::Texture_OGL(std::shared_ptr<IRenderingBackend> backend)
    : Texture(backend, glm::ivec2(0, 0)), Base_OGL(static_cast<const IBase&>(*this)), texture(std::move(backend))
{
}

Texture_OGL::Texture_OGL(std::shared_ptr<IRenderingBackend> backend, GlResource<GlResourceType::Texture> name,
                         GlTexType textureType, glm::ivec2 size)
    : Texture(std::move(backend), size), Base_OGL(static_cast<const IBase&>(*this)), texture(std::move(name)),
      type(textureType)
{
}

bool Texture_OGL::isValid() const { return static_cast<bool>(texture.id); }

std::unique_ptr<TextureRef> Texture_OGL::textureAddress()
{
    if (!texture.id)
        Details::ThrowStream("null id");
    Veyr_GLTexture record{};
    record.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    record.textureId = *texture.id;
    record.context = nullptr;
    dynamic_cast<Backend_OGL&>(*backend()).fillCompositorTexture(record);
    return TextureRef::make(*this, record);
}

glm::ivec2 Texture_OGL::loadImpl(Image& image, bool imageIsDisposable, bool recreate)
{
    // The upload takes compact rows, and the flip must not reach an image the caller keeps.
    Image copy;
    Image* source = &image;
    if (!imageIsDisposable || image.bytesPerRow(0) != image.bytesUsedPerRow(0)) {
        copy = Image(image);
        source = &copy;
    }
    source->flip();
    const ImageSize level0 = source->getSize(0);
    const glm::ivec2 size(static_cast<int>(level0.width), static_cast<int>(level0.height));
    const uint64_t layers = source->numLayers();

    glRenderVoid([&](GlContext& gl) {
        if (texture.id && !recreate) {
            // Same format, layer count and size: the name, its target and parameters stay.
            gl.bindTexture(type, *texture.id);
        } else {
            if (texture.id) {
                const unsigned old = *texture.id;
                texture.id.reset();
                if (!texture.borrowed)
                    gl.deleteTexture(old);
            }
            if (layers == 6)
                type = GlTexType::CubeMap;
            else if (layers == 1)
                type = GlTexType::Tex2D;
            else
                Details::ThrowStream("Invalid number of layers for a texture ") << layers;
            // The new name is the backend's own even when the old one was the application's:
            // it is deleted with this texture, while the application's name never is.
            texture.id = gl.genTexture();
            texture.borrowed = false;
            gl.bindTexture(type, *texture.id);
            gl.texParameter(type, GlTexParamType::MagFilter, GlTexParamValue::Linear);
            gl.texParameter(type, GlTexParamType::MinFilter, GlTexParamValue::Linear);
            if (type == GlTexType::CubeMap) {
                gl.texParameter(type, GlTexParamType::WrapS, GlTexParamValue::ClampToEdge);
                gl.texParameter(type, GlTexParamType::WrapT, GlTexParamValue::ClampToEdge);
                gl.texParameter(type, GlTexParamType::WrapR, GlTexParamValue::ClampToEdge);
            }
        }
        // Layer i of a cube map is face i in GL's order (+X, -X, +Y, -Y, +Z, -Z).
        for (uint64_t i = 0; i < layers; ++i)
            gl.texImage2D(type, static_cast<int>(i), size.x, size.y, source->format(), source->getData(i, 0),
                          source->bytesPerLayer(0));
    });
    return size;
}

} // namespace Veyr
