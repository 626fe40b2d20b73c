// The command side of the recording GPU stand-in: queues, command buffers that complete at
// commit or when the test says, and encoders that write every call down with its arguments.
#include "platform/macos/standin/StandInGpuState.h"

#include <utility>

namespace Veyr {

using namespace MacPlatform;
using namespace StandInGpu;

namespace {

// Writes into the record it shares with its command buffer, so calls stay readable after the
// encoder is gone. Objects passed to it are retained until the encoder is destroyed.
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
        // The call holds the bare pointer, for identity, while the second argument carries the
        // reference that keeps the object alive.
        add(objectCall(MacStandIn::EncoderOp::SetDepthState, depthState, 0), retainMacObject(depthState));
    }
    void setPipeline(GpuPipeline* pipeline) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetPipeline, pipeline, 0), retainMacObject(pipeline));
    }
    void setFragmentTexture(GpuTexture* texture, uint32_t index) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetFragmentTexture, texture, index), retainMacObject(texture));
    }
    void setFragmentSampler(GpuSampler* sampler, uint32_t index) override
    {
        add(objectCall(MacStandIn::EncoderOp::SetFragmentSampler, sampler, index), retainMacObject(sampler));
    }
    void setVertexBytes(const void* bytes, size_t length, uint32_t index) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetVertexBytes, nullptr, 0);
        call.index = index;
        const auto* first = static_cast<const uint8_t*>(bytes);
        // Copied at once, because the caller's memory need only be valid during the call.
        call.bytes.assign(first, first + length);
        add(std::move(call), nullptr);
    }
    void setVertexBuffer(GpuBuffer* buffer, size_t offset, uint32_t index) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::SetVertexBuffer, buffer, index);
        call.offset = offset;
        add(std::move(call), retainMacObject(buffer));
    }
    void drawIndexed(GpuPrimitive primitive, size_t indexCount, GpuIndexType indexType, GpuBuffer* indexBuffer,
                     size_t indexOffset, size_t instanceCount) override
    {
        MacStandIn::EncoderCall call = objectCall(MacStandIn::EncoderOp::DrawIndexed, indexBuffer, 0);
        // The value field is shared between operations: here it holds the primitive, for
        // setCullMode the mode. It has to be read together with the operation.
        call.value = static_cast<uint32_t>(primitive);
        call.count = indexCount;
        call.indexType = static_cast<uint32_t>(indexType);
        call.offset = indexOffset;
        call.instances = instanceCount;
        add(std::move(call), retainMacObject(indexBuffer));
    }
    // Recorded like any other call; it changes nothing in the encoder itself.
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
        // Kept outside the lock, since this list belongs to the encoder and tests do not read it.
        // The record is what other threads copy, so only the append below is locked. Calls without
        // an object pass null and keep nothing.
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
        // Must come before the lock below: refused() takes the same mutex, which is not recursive.
        if (refused(MacStandIn::GpuMake::RenderEncoder))
            return nullptr;
        kept_.push_back(retainMacObject(description.colorTexture));
        kept_.push_back(retainMacObject(description.depthTexture));
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->encoderMade = true;
        // A second encoder on the same buffer overwrites the pass, while its calls are added to
        // the same list after those of the first.
        record_->pass = description;
        return makeMacObject<StandInEncoder>(record_).release();
    }

    void present(GpuDrawable* drawable) override
    {
        // The record stores only the drawable's pointer; this reference keeps the drawable alive
        // as long as the command buffer.
        kept_.push_back(retainMacObject(drawable));
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->presented = drawable;
    }

    void commit() override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        record_->committed = true;
        // The hold is read at the moment of commit. Lifting it later does not complete buffers
        // already committed; completeCommandBuffers does that.
        record_->completed = !state().holding;
    }

    void waitUntilCompleted() override
    {
        GpuState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        // Counted before blocking, so a test can see that a thread has reached the wait while it
        // is still held there.
        ++record_->waits;
        // A buffer that was never committed returns at once rather than waiting for ever. The wait
        // gives up the mutex while blocked, which lets completeCommandBuffers take it and mark the
        // record.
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
        // Kept to tell queues apart; the record does not retain the queue.
        record->queue = this;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            if (state().keepRecords)
                state().commandBuffers.push_back(record);
        }
        // The command buffer shares the record with the list, so the list sees calls as they are
        // written. With record keeping off, only the buffer and its encoders hold it.
        return makeMacObject<StandInCommandBuffer>(record).release();
    }

private:
    MacRef<GpuDevice> device_;
};

} // namespace

namespace StandInGpu {

GpuCommandQueue* makeQueue(GpuDevice* device) { return makeMacObject<StandInQueue>(device).release(); }

} // namespace StandInGpu

namespace MacStandIn {

void holdCompletion(bool hold)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().holding = hold;
}

void completeCommandBuffers()
{
    GpuState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Buffers not yet committed are passed over; whether they complete is decided at their own
    // commit.
    for (auto& record : s.commandBuffers) {
        if (record->committed)
            record->completed = true;
    }
    // Wakes every waiter, as they share one condition; each then checks its own record and goes
    // back to waiting if that is not complete.
    s.completion.notify_all();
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
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

std::vector<CommandBufferRecord> commandBuffers()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<CommandBufferRecord> records;
    records.reserve(state().commandBuffers.size());
    // Copies each record whole, in the order the buffers were made, so later calls do not change
    // what the test holds. The object pointers inside are not retained by the copy.
    for (const auto& record : state().commandBuffers)
        records.push_back(*record);
    return records;
}

void keepCommandBufferRecords(bool keep)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Applies to command buffers made from now on; records already listed stay until resetGpu.
    state().keepRecords = keep;
}

} // namespace MacStandIn

} // namespace Veyr
