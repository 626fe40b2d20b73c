// The GPU as the Metal backend reaches it: a device and what it makes (queues, command buffers,
// render encoders, textures, buffers, samplers, depth and pipeline states, a shader library and
// its functions), and the drawables a window's layer hands out. Descriptions are plain values
// of ours; the numbers of the enumerations are the ones the system uses.
#pragma once

#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"
#include "render/macos/SurfaceStore.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Veyr::MacPlatform {

enum class GpuPixelFormat : uint32_t {
    Invalid = 0,
    R8Unorm = 10,
    RGBA8Unorm = 70,
    BGRA8Unorm = 80,
    BC1RGBA = 130,
    Depth32Float = 252,
};

enum class GpuTextureKind : uint32_t { Flat = 2, Cube = 5 };

// Usage bits of a texture.
namespace GpuUsage {
constexpr uint64_t shaderRead = 1;
constexpr uint64_t shaderWrite = 2;
constexpr uint64_t renderTarget = 4;
} // namespace GpuUsage

enum class GpuStorage : uint32_t { Shared = 0, Managed = 1, Private = 2 };

struct GpuTextureDescription {
    GpuTextureKind kind = GpuTextureKind::Flat;
    GpuPixelFormat pixelFormat = GpuPixelFormat::RGBA8Unorm;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t mipLevels = 1;
    uint64_t usage = GpuUsage::shaderRead;
    GpuStorage storage = GpuStorage::Managed;
};

// The description of a flat texture, or of a cube of square faces, of one level or a full chain.
GpuTextureDescription describeFlatTexture(GpuPixelFormat format, uint32_t width, uint32_t height, bool mipmapped);
GpuTextureDescription describeCubeTexture(GpuPixelFormat format, uint32_t size, bool mipmapped);

struct GpuRegion {
    uint32_t x = 0, y = 0, z = 0;
    uint32_t width = 0, height = 0, depth = 1;
};

enum class GpuFilter : uint32_t { Nearest = 0, Linear = 1 };
enum class GpuAddressMode : uint32_t { ClampToEdge = 0, Repeat = 2 };

struct GpuSamplerDescription {
    GpuFilter minFilter = GpuFilter::Nearest;
    GpuFilter magFilter = GpuFilter::Nearest;
    GpuAddressMode addressS = GpuAddressMode::ClampToEdge;
    GpuAddressMode addressT = GpuAddressMode::ClampToEdge;
    bool normalizedCoordinates = true;
};

enum class GpuCompare : uint32_t {
    Never = 0,
    Less = 1,
    Equal = 2,
    LessEqual = 3,
    Greater = 4,
    NotEqual = 5,
    GreaterEqual = 6,
    Always = 7,
};

struct GpuDepthDescription {
    GpuCompare compare = GpuCompare::Always;
    bool depthWrites = false;
    std::string label;
};

enum class GpuBlendOperation : uint32_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };
enum class GpuBlendFactor : uint32_t {
    Zero = 0,
    One = 1,
    SourceColor = 2,
    OneMinusSourceColor = 3,
    SourceAlpha = 4,
    OneMinusSourceAlpha = 5,
};

class GpuFunction;

// Neither function is retained by the description; the pipeline made from it keeps what it needs.
struct GpuPipelineDescription {
    GpuPixelFormat colorFormat = GpuPixelFormat::Invalid;
    bool blending = false;
    GpuBlendOperation rgbOperation = GpuBlendOperation::Add;
    GpuBlendOperation alphaOperation = GpuBlendOperation::Add;
    GpuBlendFactor sourceRgb = GpuBlendFactor::One;
    GpuBlendFactor destinationRgb = GpuBlendFactor::Zero;
    GpuBlendFactor sourceAlpha = GpuBlendFactor::One;
    GpuBlendFactor destinationAlpha = GpuBlendFactor::Zero;
    GpuPixelFormat depthFormat = GpuPixelFormat::Invalid;
    GpuFunction* vertexFunction = nullptr;
    GpuFunction* fragmentFunction = nullptr;
};

enum class GpuLoadAction : uint32_t { DontCare = 0, Load = 1, Clear = 2 };
enum class GpuStoreAction : uint32_t { DontCare = 0, Store = 1 };

class GpuTexture;

// The attachments of one render pass; the textures are borrowed for the encoder's making.
struct GpuPassDescription {
    GpuTexture* colorTexture = nullptr;
    GpuLoadAction colorLoad = GpuLoadAction::DontCare;
    GpuStoreAction colorStore = GpuStoreAction::DontCare;
    double clearColor[4] = {0, 0, 0, 1};
    GpuTexture* depthTexture = nullptr;
    GpuLoadAction depthLoad = GpuLoadAction::DontCare;
    GpuStoreAction depthStore = GpuStoreAction::DontCare;
    double clearDepth = 1.0;
};

struct GpuViewport {
    double originX = 0, originY = 0;
    double width = 0, height = 0;
    double nearDepth = 0, farDepth = 1;
};

enum class GpuCullMode : uint32_t { None = 0, Front = 1, Back = 2 };
enum class GpuPrimitive : uint32_t { Point = 0, Line = 1, LineStrip = 2, Triangle = 3, TriangleStrip = 4 };
enum class GpuIndexType : uint32_t { UInt16 = 0, UInt32 = 1 };

class GpuDevice;

class GpuTexture : public CountedMacObject<GpuTexture> {
public:
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual GpuPixelFormat pixelFormat() const = 0;
    // The device that made the texture, borrowed.
    virtual GpuDevice* device() const = 0;
    // Copies the bytes of one region of one level and slice in.
    virtual void replaceRegion(const GpuRegion& region, uint32_t level, uint32_t slice, const void* bytes,
                               size_t bytesPerRow, size_t bytesPerImage) = 0;
};

class GpuBuffer : public CountedMacObject<GpuBuffer> {
public:
    virtual const void* contents() const = 0;
    virtual size_t length() const = 0;
};

class GpuSampler : public CountedMacObject<GpuSampler> {};
class GpuDepthState : public CountedMacObject<GpuDepthState> {};
class GpuPipeline : public CountedMacObject<GpuPipeline> {};

class GpuFunction : public CountedMacObject<GpuFunction> {
public:
    virtual std::string name() const = 0;
};

class GpuLibrary : public CountedMacObject<GpuLibrary> {
public:
    // A new function holding one reference for the caller; null when the library has none of
    // that name.
    virtual GpuFunction* makeFunction(const char* name) = 0;
};

// What a window's layer hands out for one frame: the texture to draw into, shown once the
// command buffer that presents it completes.
class GpuDrawable : public CountedMacObject<GpuDrawable> {
public:
    // Borrowed from the drawable.
    virtual GpuTexture* texture() const = 0;
};

// Records the drawing of one pass. Objects handed in are retained until the encoder is gone.
class GpuRenderEncoder : public CountedMacObject<GpuRenderEncoder> {
public:
    virtual void setViewport(const GpuViewport& viewport) = 0;
    virtual void setCullMode(GpuCullMode mode) = 0;
    virtual void setDepthState(GpuDepthState* state) = 0;
    virtual void setPipeline(GpuPipeline* pipeline) = 0;
    virtual void setFragmentTexture(GpuTexture* texture, uint32_t index) = 0;
    virtual void setFragmentSampler(GpuSampler* sampler, uint32_t index) = 0;
    // The bytes are copied at once.
    virtual void setVertexBytes(const void* bytes, size_t length, uint32_t index) = 0;
    virtual void setVertexBuffer(GpuBuffer* buffer, size_t offset, uint32_t index) = 0;
    virtual void drawIndexed(GpuPrimitive primitive, size_t indexCount, GpuIndexType indexType,
                             GpuBuffer* indexBuffer, size_t indexOffset, size_t instanceCount) = 0;
    virtual void endEncoding() = 0;
};

// Any thread; one thread at a time.
class GpuCommandBuffer : public CountedMacObject<GpuCommandBuffer> {
public:
    // A new encoder holding one reference for the caller; null when the system refuses it.
    virtual GpuRenderEncoder* makeRenderEncoder(const GpuPassDescription& description) = 0;
    // Retains the drawable; it is shown when the buffer completes.
    virtual void present(GpuDrawable* drawable) = 0;
    virtual void commit() = 0;
    // Returns once the GPU has finished the committed buffer.
    virtual void waitUntilCompleted() = 0;
};

class GpuCommandQueue : public CountedMacObject<GpuCommandQueue> {
public:
    // A new command buffer holding one reference for the caller; null when refused.
    virtual GpuCommandBuffer* makeCommandBuffer() = 0;
};

// The byte copy the system takes of data handed to it.
class MacBytes : public CountedMacObject<MacBytes> {
public:
    virtual const void* bytes() const = 0;
    virtual size_t size() const = 0;
};

// Every make... returns an object holding one reference for the caller, or null when the
// system refuses it. Any thread.
class GpuDevice : public CountedMacObject<GpuDevice> {
public:
    virtual GpuCommandQueue* makeCommandQueue() = 0;
    // On failure error receives the system's account of it (it may stay empty).
    virtual GpuLibrary* makeLibrary(const MacBytes* data, MacRef<MacError>& error) = 0;
    virtual GpuTexture* makeTexture(const GpuTextureDescription& description) = 0;
    // A texture whose pixels are the surface's plane.
    virtual GpuTexture* makeTexture(const GpuTextureDescription& description, MacSurface* surface,
                                    uint32_t plane) = 0;
    // A buffer holding a copy of the bytes.
    virtual GpuBuffer* makeBuffer(const void* bytes, size_t length, uint64_t options) = 0;
    virtual GpuSampler* makeSampler(const GpuSamplerDescription& description) = 0;
    virtual GpuDepthState* makeDepthState(const GpuDepthDescription& description) = 0;
    virtual GpuPipeline* makePipeline(const GpuPipelineDescription& description, MacRef<MacError>& error) = 0;
};

namespace Gpu {

// The system's default device holding one reference for the caller; null when there is none.
GpuDevice* makeDefaultDevice();

// A copy of the bytes holding one reference for the caller; null when refused.
MacBytes* copyBytes(const void* bytes, size_t size);

// The application's texture object (an id<MTLTexture> of the system) as a texture of ours,
// holding one reference for the caller, which holds one on the application's object; null for
// null and for a handle that names no texture.
GpuTexture* adoptNativeTexture(void* handle);

// The texture object the application knows a texture of ours by, for the public records;
// valid while the texture lives. Null for null.
void* nativeTexture(const GpuTexture* texture);

} // namespace Gpu

} // namespace Veyr::MacPlatform
