// Test controls of the recording GPU stand-in: what each object was made from, every call an
// encoder recorded with its arguments in order, command buffers that complete when the test says,
// and the failures the backend handles. Nothing is drawn.
#pragma once

#include "render/metal/GpuObjects.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Veyr::MacStandIn {

// The whole record is process-wide; resetGpu() empties it and lifts every injected failure.
void resetGpu();

// While false, there is no default device.
void setDefaultDevicePresent(bool present);

// The next library made fails with an error of this description.
void failNextLibrary(const std::string& description);
// The next pipeline made fails with an error of this description.
void failNextPipeline(const std::string& description);
// Until reset, libraries made from then on lack the function of this name.
void removeLibraryFunction(const std::string& name);

// What a make... call may be refused for; a refused make returns null once.
enum class GpuMake { CommandQueue, CommandBuffer, RenderEncoder, Texture, SurfaceTexture, Buffer, Sampler, DepthState, Bytes };
void refuseNext(GpuMake what);

// While held, committed command buffers stay incomplete until completeCommandBuffers().
void holdCompletion(bool hold);
// Completes every committed buffer; a waiter returns.
void completeCommandBuffers();

struct ReplacedRegion {
    MacPlatform::GpuRegion region;
    uint32_t level = 0;
    uint32_t slice = 0;
    size_t bytesPerRow = 0;
    size_t bytesPerImage = 0;
    std::vector<uint8_t> bytes; // bytesPerImage bytes, or bytesPerRow per row when that is 0
};

struct TextureRecord {
    MacPlatform::GpuTextureDescription description;
    uint32_t surfaceId = 0; // 0: not on a surface
    uint32_t plane = 0;
    std::vector<ReplacedRegion> replacements;
};
TextureRecord textureRecord(const MacPlatform::GpuTexture* texture);

uint64_t bufferOptions(const MacPlatform::GpuBuffer* buffer);
MacPlatform::GpuSamplerDescription samplerDescription(const MacPlatform::GpuSampler* sampler);
MacPlatform::GpuDepthDescription depthDescription(const MacPlatform::GpuDepthState* state);

struct PipelineRecord {
    MacPlatform::GpuPipelineDescription description; // the function pointers are not to be used
    std::string vertexFunction;
    std::string fragmentFunction;
};
PipelineRecord pipelineRecord(const MacPlatform::GpuPipeline* pipeline);
// Pipelines made since the last reset.
size_t pipelinesMade();

// Bytes a library was made from, whole.
std::vector<uint8_t> libraryBytes(const MacPlatform::GpuLibrary* library);

enum class EncoderOp {
    SetViewport,
    SetCullMode,
    SetDepthState,
    SetPipeline,
    SetFragmentTexture,
    SetFragmentSampler,
    SetVertexBytes,
    SetVertexBuffer,
    DrawIndexed,
    EndEncoding,
};
const char* toString(EncoderOp op);

// One encoder call; the fields its arguments do not fill keep their defaults. Objects are named
// by address, for comparison only.
struct EncoderCall {
    EncoderOp op = EncoderOp::EndEncoding;
    const void* object = nullptr; // state, pipeline, texture, sampler, vertex or index buffer
    uint32_t index = 0;
    size_t offset = 0;
    uint32_t value = 0; // cull mode, primitive
    uint32_t indexType = 0;
    size_t count = 0;     // index count
    size_t instances = 0; // instance count
    MacPlatform::GpuViewport viewport;
    std::vector<uint8_t> bytes;
};

struct CommandBufferRecord {
    const void* queue = nullptr;
    bool encoderMade = false;
    MacPlatform::GpuPassDescription pass; // the textures are named by address only
    std::vector<EncoderCall> calls;
    const void* presented = nullptr;
    bool committed = false;
    bool completed = false;
    size_t waits = 0;
};
// Every command buffer made since the last reset while records were kept, in the order made.
std::vector<CommandBufferRecord> commandBuffers();
// Off, command buffers keep their records to themselves, so a long run holds no growing list;
// completeCommandBuffers() does not reach them then. resetGpu() turns it back on.
void keepCommandBufferRecords(bool keep);

// A drawable over a new texture of the description, as a window's layer would hand out.
MacRef<MacPlatform::GpuDrawable> makeDrawable(MacPlatform::GpuDevice* device,
                                              const MacPlatform::GpuTextureDescription& description);

// The live objects of every GPU class together.
long liveGpuObjects();

} // namespace Veyr::MacStandIn
