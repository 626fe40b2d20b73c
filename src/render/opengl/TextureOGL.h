// The OpenGL backend's sampled texture: empty until an image is loaded into it, or a wrapper of
// a texture name the application made on the backend's context.
#pragma once

#include "render/Texture.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlEnums.h"
#include "render/opengl/GlResource.h"

#include <glm/vec2.hpp>

#include <memory>

namespace Veyr {

// Owned by shared pointers; used on its backend's one thread, like every GL object. A wrapped
// application name is borrowed: the texture never deletes it. A load that needs new storage
// makes a name of the backend's own, deleted with the texture. Loads throw "Invalid number of
// layers for a texture N" for a layer count other than 1 or 6, wrapped by the base's "Unable to
// load texture: ".
class Texture_OGL : public Texture, public Base_OGL {
public:
    // No name, size (0, 0), Tex2D. No GL call.
    explicit Texture_OGL(std::shared_ptr<IRenderingBackend> backend);
    // Takes a name made (or borrowed) inside a job; no GL call.
    Texture_OGL(std::shared_ptr<IRenderingBackend> backend, GlResource<GlResourceType::Texture> name, GlTexType type,
                glm::ivec2 size);

    bool isValid() const override;
    // Throws "null id" without a name. No GL call.
    std::unique_ptr<TextureRef> textureAddress() override;

    // Read by the drawing code, which binds the name to the target it was made for.
    GlResource<GlResourceType::Texture> texture;
    GlTexType type = GlTexType::Tex2D;

protected:
    glm::ivec2 loadImpl(Image& image, bool imageIsDisposable, bool recreate) override;
};

} // namespace Veyr
