// What drawing an entity with Metal needs of the objects its backend made: the backend's shader
// library and function cache, a texture's GPU texture and sampler, a mesh's buffers. The
// backend's classes provide these; the pass and the entity drawing reach them only through here.
#pragma once

#include "common/macos/MacObject.h"
#include "render/RenderEnums.h"
#include "render/metal/GpuObjects.h"

#include <cstddef>
#include <map>

namespace Veyr {

// The two functions of one shader; both empty until first used.
struct MetalShaderFunctions {
    MacRef<MacPlatform::GpuFunction> vertexFunction;
    MacRef<MacPlatform::GpuFunction> fragmentFunction;
};

// Implemented by the Metal backend: its library and the functions made from it, shared by all
// its targets. Used on the backend's thread.
class MetalShaderSource {
public:
    virtual MacPlatform::GpuLibrary& shaderLibrary() = 0;
    virtual std::map<Shader, MetalShaderFunctions>& shaderCache() = 0;

protected:
    ~MetalShaderSource() = default;
};

// Implemented by the Metal texture; both borrowed, the texture null while none is loaded.
class MetalTextureSource {
public:
    virtual MacPlatform::GpuTexture* gpuTexture() const = 0;
    virtual MacPlatform::GpuSampler* gpuSampler() const = 0;

protected:
    ~MetalTextureSource() = default;
};

// Implemented by the Metal mesh: 48-byte vertices and 32-bit indices, both borrowed.
class MetalMeshSource {
public:
    virtual MacPlatform::GpuBuffer* vertexBuffer() const = 0;
    virtual MacPlatform::GpuBuffer* indexBuffer() const = 0;
    virtual size_t indexCount() const = 0;

protected:
    ~MetalMeshSource() = default;
};

} // namespace Veyr
