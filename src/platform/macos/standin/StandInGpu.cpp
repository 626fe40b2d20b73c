// The GPU as a recorder: every object keeps what it was made from, every encoder call is written
// down with its arguments, and command buffers complete at commit or when the test says. One
// process-wide record under one mutex; the objects themselves are counted by their classes.
#include "platform/macos/GpuObjects.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/TextControls.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace Veyr {

using namespace MacPlatform;

namespace {

struct GpuState {
    std::mutex mutex;
    std::condition_variable completion;
    bool devicePresent = true;
    bool holding = false;
    std::string libraryFailure;
    bool failLibrary = false;
    std::string pipelineFailure;
    bool failPipeline = false;
    std::set<std::string> removedFunctions;
    std::multiset<MacStandIn::GpuMake> refusals;
    // Each command buffer owns its record; the list shares them while records are kept.
    std::vector<std::shared_ptr<MacStandIn::CommandBufferRecord>> commandBuffers;
    bool keepRecords = true;
    size_t pipelinesMade = 0;
};

GpuState& state()
{
    static GpuState s;
    return s;
}

bool refused(MacStandIn::GpuMake what)
{
    GpuState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.refusals.find(what);
    if (found == s.refusals.end())
        return false;
    s.refusals.erase(found);
    return true;
}

template <class T>
MacRef<MacObject> retained(T* object)
{
    if (object)
        object->retain();
    return MacRef<MacObject>(object);
}

class StandInTexture final : public GpuTexture {
public:
    StandInTexture(GpuDevice* device, const GpuTextureDescription& description, MacSurface* surface, uint32_t plane)
        : device_(retainMacObject(device)), surface_(retainMacObject(surface))
    {
        record_.description = description;
        record_.surfaceId = surface ? surface->surfaceId() : 0;
        record_.plane = plane;
    }

    uint32_t width() const override { return record_.description.width; }
    uint32_t height() const override { return record_.description.height; }
    GpuPixelFormat pixelFormat() const override { return record_.description.pixelFormat; }
    GpuDevice* device() const override { return device_.get(); }

    void replaceRegion(const GpuRegion& region, uint32_t level, uint32_t slice, const void* bytes,
                       size_t bytesPerRow, size_t bytesPerImage) override
    {
        MacStandIn::ReplacedRegion replaced{region, level, slice, bytesPerRow, bytesPerImage, {}};
        const size_t length = bytesPerImage ? bytesPerImage : bytesPerRow * region.height;
        const auto* first = static_cast<const uint8_t*>(bytes);
        replaced.bytes.assign(first, first + length);
        std::lock_guard<std::mutex> lock(state().mutex);
        record_.replacements.push_back(std::move(replaced));
    }

    MacStandIn::TextureRecord record() const
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return record_;
    }

private:
    MacRef<GpuDevice> device_;
    MacRef<MacSurface> surface_;
    MacStandIn::TextureRecord record_;
};

class StandInBuffer final : public GpuBuffer {
public:
    StandInBuffer(const void* bytes, size_t length, uint64_t options)
        : bytes_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length), options_(options)
    {
    }
    const void* contents() const override { return bytes_.data(); }
    size_t length() const override { return bytes_.size(); }
    uint64_t options() const { return options_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t options_;
};

class StandInSampler final : public GpuSampler {
public:
    explicit StandInSampler(const GpuSamplerDescription& description) : description(description) {}
    const GpuSamplerDescription description;
};

class StandInDepthState final : public GpuDepthState {
public:
    explicit StandInDepthState(GpuDepthDescription description) : description(std::move(description)) {}
    const GpuDepthDescription description;
};

class StandInFunction final : public GpuFunction {
public:
    explicit StandInFunction(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

class StandInPipeline final : public GpuPipeline {
public:
    StandInPipeline(const GpuPipelineDescription& description)
        : vertex_(retainMacObject(description.vertexFunction)), fragment_(retainMacObject(description.fragmentFunction))
    {
        record.description = description;
        record.vertexFunction = vertex_ ? vertex_->name() : std::string();
        record.fragmentFunction = fragment_ ? fragment_->name() : std::string();
    }
    MacStandIn::PipelineRecord record;

private:
    MacRef<GpuFunction> vertex_;
    MacRef<GpuFunction> fragment_;
};

class StandInBytes final : public MacBytes {
public:
    StandInBytes(const void* bytes, size_t size)
        : bytes_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size)
    {
    }
    const void* bytes() const override { return bytes_.data(); }
    size_t size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// A library of our own form: "MTLB", then the names of its functions, each ending in a zero.
class StandInLibrary final : public GpuLibrary {
public:
    StandInLibrary(std::vector<uint8_t> bytes, std::set<std::string> functions)
        : bytes(std::move(bytes)), functions_(std::move(functions))
    {
    }

    GpuFunction* makeFunction(const char* name) override
    {
        if (!name || !functions_.count(name))
            return nullptr;
        return makeMacObject<StandInFunction>(name).release();
    }

    const std::vector<uint8_t> bytes;

private:
    std::set<std::string> functions_;
};

class StandInDrawable final : public GpuDrawable {
public:
    explicit StandInDrawable(MacRef<GpuTexture> texture) : texture_(std::move(texture)) {}
    GpuTexture* texture() const override { return texture_.get(); }

private:
    MacRef<GpuTexture> texture_;
};

class StandInEncoder final : public GpuRenderEncoder {
public:
    explicit StandInEncoder(std::shared_ptr<MacStandIn::CommandBufferRecord> record) : record_(std::move(record)) {}

    void setViewport(const GpuViewport& viewport) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetViewport, nullptr, 0);
        call.viewport = viewport;
        add(std::move(call), nullptr);
    }
    void setCullMode(GpuCullMode mode) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetCullMode, nullptr, 0);
        call.value = static_cast<uint32_t>(mode);
        add(std::move(call), nullptr);
    }
    void setDepthState(GpuDepthState* depthState) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetDepthState, depthState, 0), retained(depthState));
    }
    void setPipeline(GpuPipeline* pipeline) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetPipeline, pipeline, 0), retained(pipeline));
    }
    void setFragmentTexture(GpuTexture* texture, uint32_t index) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetFragmentTexture, texture, index), retained(texture));
    }
    void setFragmentSampler(GpuSampler* sampler, uint32_t index) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetFragmentSampler, sampler, index), retained(sampler));
    }
    void setVertexBytes(const void* bytes, size_t length, uint32_t index) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetVertexBytes, nullptr, 0);
        call.index = index;
        const auto* first = static_cast<const uint8_t*>(bytes);
        call.bytes.assign(first, first + length);
        add(std::move(call), nullptr);
    }
    void setVertexBuffer(GpuBuffer* buffer, size_t offset, uint32_t index) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetVertexBuffer, buffer, index);
        call.offset = offset;
        add(std::move(call), retained(buffer));
    }
    void drawIndexed(GpuPrimitive primitive, size_t indexCount, GpuIndexType indexType, GpuBuffer* indexBuffer,
                     size_t indexOffset, size_t instanceCount) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::DrawIndexed, indexBuffer, 0);
        call.value = static_cast<uint32_t>(primitive);
        call.count = indexCount;
        call.indexType = static_cast<uint32_t>(indexType);
        call.offset = indexOffset;
        call.instances = instanceCount;
        add(std::move(call), retained(indexBuffer));
    }
    void endEncoding() override { add(objectCall(MacStandIn::EncoderOp::EndEncoding, nullptr, 0), nullptr); }

private:
    static MacStandIn::EncoderCall objectCall(MacStandIn::EncoderOp op, const void* object, uint32_t index)
    {
        MacStandIn::EncoderCall call;
        call.op = op;
        call.object = object;
        call.index = index;
        return call;
    }

    void add(MacStandIn::EncoderCall call, MacRef<MacObject> keep)
    {
        if (keep)
            kept_.push_back(std::move(keep));
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->calls.push_back(std::move(call));
    }

    std::shared_ptr<MacStandIn::CommandBufferRecord> record_;
    std::vector<MacRef<MacObject>> kept_;
};

class StandInCommandBuffer final : public GpuCommandBuffer {
public:
    explicit StandInCommandBuffer(std::shared_ptr<MacStandIn::CommandBufferRecord> record)
        : record_(std::move(record))
    {
    }

    GpuRenderEncoder* makeRenderEncoder(const GpuPassDescription& description) override
    {
        if (refused(MacStandIn::GpuMake::RenderEncoder))
            return nullptr;
        kept_.push_back(retained(description.colorTexture));
        kept_.push_back(retained(description.depthTexture));
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->encoderMade = true;
        record_->pass = description;
        return makeMacObject<StandInEncoder>(record_).release();
    }

    void present(GpuDrawable* drawable) override
    {
        kept_.push_back(retained(drawable));
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->presented = drawable;
    }

    void commit() override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->committed = true;
        record_->completed = !state().holding;
    }

    void waitUntilCompleted() override
    {
        GpuState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        ++record_->waits;
        s.completion.wait(lock, [&] { return !record_->committed || record_->completed; });
    }

private:
    std::shared_ptr<MacStandIn::CommandBufferRecord> record_;
    std::vector<MacRef<MacObject>> kept_;
};

class StandInQueue final : public GpuCommandQueue {
public:
    explicit StandInQueue(GpuDevice* device) : device_(retainMacObject(device)) {}

    GpuCommandBuffer* makeCommandBuffer() override
    {
        if (refused(MacStandIn::GpuMake::CommandBuffer))
            return nullptr;
        auto record = std::make_shared<MacStandIn::CommandBufferRecord>();
        record->queue = this;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            if (state().keepRecords)
                state().commandBuffers.push_back(record);
        }
        return makeMacObject<StandInCommandBuffer>(record).release();
    }

private:
    MacRef<GpuDevice> device_;
};

std::set<std::string> parseLibrary(const std::vector<uint8_t>& bytes, bool& valid)
{
    std::set<std::string> names;
    valid = bytes.size() >= 4 && std::memcmp(bytes.data(), "MTLB", 4) == 0;
    if (!valid)
        return names;
    size_t at = 4;
    while (at < bytes.size()) {
        const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), 0);
        if (end == bytes.begin() + static_cast<std::ptrdiff_t>(at))
            break;
        names.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
        at = static_cast<size_t>(end - bytes.begin()) + 1;
    }
    return names;
}

class StandInDevice final : public GpuDevice {
public:
    GpuCommandQueue* makeCommandQueue() override
    {
        if (refused(MacStandIn::GpuMake::CommandQueue))
            return nullptr;
        return makeMacObject<StandInQueue>(this).release();
    }

    GpuLibrary* makeLibrary(const MacBytes* data, MacRef<MacError>& error) override
    {
        std::string failure;
        std::set<std::string> removed;
        {
            GpuState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.failLibrary) {
                s.failLibrary = false;
                failure = s.libraryFailure;
            }
            removed = s.removedFunctions;
        }
        std::vector<uint8_t> bytes;
        if (data) {
            const auto* first = static_cast<const uint8_t*>(data->bytes());
            bytes.assign(first, first + data->size());
        }
        bool valid = false;
        std::set<std::string> names = parseLibrary(bytes, valid);
        if (!valid && failure.empty())
            failure = "Invalid library file";
        if (!failure.empty()) {
            error = MacStandIn::makeError(failure);
            return nullptr;
        }
        for (const auto& name : removed)
            names.erase(name);
        return makeMacObject<StandInLibrary>(std::move(bytes), std::move(names)).release();
    }

    GpuTexture* makeTexture(const GpuTextureDescription& description) override
    {
        if (refused(MacStandIn::GpuMake::Texture))
            return nullptr;
        return makeMacObject<StandInTexture>(this, description, nullptr, 0).release();
    }

    GpuTexture* makeTexture(const GpuTextureDescription& description, MacSurface* surface, uint32_t plane) override
    {
        if (!surface || refused(MacStandIn::GpuMake::SurfaceTexture))
            return nullptr;
        return makeMacObject<StandInTexture>(this, description, surface, plane).release();
    }

    GpuBuffer* makeBuffer(const void* bytes, size_t length, uint64_t options) override
    {
        if (refused(MacStandIn::GpuMake::Buffer))
            return nullptr;
        return makeMacObject<StandInBuffer>(bytes, length, options).release();
    }

    GpuSampler* makeSampler(const GpuSamplerDescription& description) override
    {
        if (refused(MacStandIn::GpuMake::Sampler))
            return nullptr;
        return makeMacObject<StandInSampler>(description).release();
    }

    GpuDepthState* makeDepthState(const GpuDepthDescription& description) override
    {
        if (refused(MacStandIn::GpuMake::DepthState))
            return nullptr;
        return makeMacObject<StandInDepthState>(description).release();
    }

    GpuPipeline* makePipeline(const GpuPipelineDescription& description, MacRef<MacError>& error) override
    {
        GpuState& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.failPipeline) {
                s.failPipeline = false;
                error = MacStandIn::makeError(s.pipelineFailure);
                return nullptr;
            }
            ++s.pipelinesMade;
        }
        return makeMacObject<StandInPipeline>(description).release();
    }
};

} // namespace

namespace MacPlatform {

GpuTextureDescription describeFlatTexture(GpuPixelFormat format, uint32_t width, uint32_t height, bool mipmapped)
{
    GpuTextureDescription description;
    description.pixelFormat = format;
    description.width = width;
    description.height = height;
    if (mipmapped) {
        for (uint32_t side = std::max(width, height); side > 1; side /= 2)
            ++description.mipLevels;
    }
    return description;
}

GpuTextureDescription describeCubeTexture(GpuPixelFormat format, uint32_t size, bool mipmapped)
{
    GpuTextureDescription description = describeFlatTexture(format, size, size, mipmapped);
    description.kind = GpuTextureKind::Cube;
    return description;
}

namespace Gpu {

GpuDevice* makeDefaultDevice()
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (!state().devicePresent)
            return nullptr;
    }
    return makeMacObject<StandInDevice>().release();
}

MacBytes* copyBytes(const void* bytes, size_t size)
{
    if (refused(MacStandIn::GpuMake::Bytes))
        return nullptr;
    return makeMacObject<StandInBytes>(bytes, size).release();
}

} // namespace Gpu

} // namespace MacPlatform

namespace MacStandIn {

void resetGpu()
{
    GpuState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devicePresent = true;
    s.holding = false;
    s.failLibrary = false;
    s.failPipeline = false;
    s.removedFunctions.clear();
    s.refusals.clear();
    s.keepRecords = true;
    // Buffers still alive keep writing into their own records, which nobody reads any more.
    s.commandBuffers.clear();
    s.pipelinesMade = 0;
    s.completion.notify_all();
}

void setDefaultDevicePresent(bool present)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devicePresent = present;
}

void failNextLibrary(const std::string& description)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failLibrary = true;
    state().libraryFailure = description;
}

void failNextPipeline(const std::string& description)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failPipeline = true;
    state().pipelineFailure = description;
}

void removeLibraryFunction(const std::string& name)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().removedFunctions.insert(name);
}

void refuseNext(GpuMake what)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().refusals.insert(what);
}

void holdCompletion(bool hold)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().holding = hold;
}

void completeCommandBuffers()
{
    GpuState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& record : s.commandBuffers) {
        if (record->committed)
            record->completed = true;
    }
    s.completion.notify_all();
}

TextureRecord textureRecord(const GpuTexture* texture)
{
    return static_cast<const StandInTexture*>(texture)->record();
}

uint64_t bufferOptions(const GpuBuffer* buffer) { return static_cast<const StandInBuffer*>(buffer)->options(); }

GpuSamplerDescription samplerDescription(const GpuSampler* sampler)
{
    return static_cast<const StandInSampler*>(sampler)->description;
}

GpuDepthDescription depthDescription(const GpuDepthState* depthState)
{
    return static_cast<const StandInDepthState*>(depthState)->description;
}

PipelineRecord pipelineRecord(const GpuPipeline* pipeline)
{
    return static_cast<const StandInPipeline*>(pipeline)->record;
}

size_t pipelinesMade()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().pipelinesMade;
}

std::vector<uint8_t> libraryBytes(const GpuLibrary* library)
{
    return static_cast<const StandInLibrary*>(library)->bytes;
}

const char* toString(EncoderOp op)
{
    switch (op) {
    case EncoderOp::SetViewport: return "setViewport";
    case EncoderOp::SetCullMode: return "setCullMode";
    case EncoderOp::SetDepthState: return "setDepthState";
    case EncoderOp::SetPipeline: return "setPipeline";
    case EncoderOp::SetFragmentTexture: return "setFragmentTexture";
    case EncoderOp::SetFragmentSampler: return "setFragmentSampler";
    case EncoderOp::SetVertexBytes: return "setVertexBytes";
    case EncoderOp::SetVertexBuffer: return "setVertexBuffer";
    case EncoderOp::DrawIndexed: return "drawIndexed";
    case EncoderOp::EndEncoding: return "endEncoding";
    }
    return "?";
}

std::vector<CommandBufferRecord> commandBuffers()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<CommandBufferRecord> records;
    records.reserve(state().commandBuffers.size());
    for (const auto& record : state().commandBuffers)
        records.push_back(*record);
    return records;
}

void keepCommandBufferRecords(bool keep)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keepRecords = keep;
}

MacRef<GpuDrawable> makeDrawable(GpuDevice* device, const GpuTextureDescription& description)
{
    return makeMacObject<StandInDrawable>(adoptMacObject(device->makeTexture(description)));
}

long liveGpuObjects()
{
    return GpuDevice::liveCount() + GpuCommandQueue::liveCount() + GpuCommandBuffer::liveCount() +
           GpuRenderEncoder::liveCount() + GpuTexture::liveCount() + GpuBuffer::liveCount() +
           GpuSampler::liveCount() + GpuDepthState::liveCount() + GpuPipeline::liveCount() +
           GpuFunction::liveCount() + GpuLibrary::liveCount() + GpuDrawable::liveCount() + MacBytes::liveCount();
}

} // namespace MacStandIn

} // namespace Veyr
