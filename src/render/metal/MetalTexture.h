// The Metal backend's sampled texture: empty until an image is loaded, or an application's
// texture the backend only retains.
#pragma once

#include "common/macos/MacObject.h"
#include "render/Texture.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalDrawSources.h"

#include <glm/vec2.hpp>

#include <memory>

namespace Veyr {

// Owned by shared pointers; used by its backend's one thread at a time. Loads throw (wrapped by
// the base's "Unable to load texture: ") "Invalid image", "Invalid color format N", "Cube maps
// must be square", "Invalid number of layers for a texture N", or the null-pointer error when
// the GPU refuses the texture.
class MetalTexture : public Texture, public MetalTextureSource {
public:
    // texture may be empty (a texture to be loaded); the size is the texture's. Throws the
    // null-pointer error when the GPU refuses the sampler.
    MetalTexture(std::shared_ptr<IRenderingBackend> backend, MacPlatform::GpuDevice* device,
                 MacRef<MacPlatform::GpuTexture> texture);

    bool isValid() const override { return texture_ != nullptr; }
    // Empty without a texture; else a Veyr_MetalTexture record naming it by the system's
    // texture object.
    std::unique_ptr<TextureRef> textureAddress() override;

    MacPlatform::GpuTexture* gpuTexture() const override { return texture_.get(); }
    MacPlatform::GpuSampler* gpuSampler() const override { return sampler_.get(); }

protected:
    // Only level 0 is uploaded; the image is never consumed (a 24-bit one is converted into a
    // copy), so the second argument is not read.
    glm::ivec2 loadImpl(Image& image, bool, bool recreate) override;

private:
    MacPlatform::GpuDevice* device_; // the backend's; it outlives the texture through IBase
    MacRef<MacPlatform::GpuSampler> sampler_;
    MacRef<MacPlatform::GpuTexture> texture_;
};

} // namespace Veyr
