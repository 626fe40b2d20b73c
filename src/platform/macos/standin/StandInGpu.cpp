// The GPU as a recorder, its object side: every object keeps what it was made from, the device
// refuses what the test asks it to, and the controls read it all back. One process-wide record
// under one mutex; the objects themselves are counted by their classes.
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/StandInGpuState.h"
#include "platform/macos/standin/StandInHandles.h"
#include "platform/macos/standin/TextControls.h"
#include "render/metal/GpuObjects.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace Veyr {

using namespace MacPlatform;
using namespace StandInGpu;

namespace {

// The handles the application knows textures by, as it knows the system's texture objects.
MacStandIn::HandleTable<GpuTexture>& textureHandles()
{
    // Never destroyed: objects may still go during the process's exit.
    static auto& table = *new MacStandIn::HandleTable<GpuTexture>(0x7e);
    return table;
}

// Holds references to its device and, if it has one, its surface, so both outlive the texture. The
// record is filled at construction and afterwards only gains replaced regions.
class StandInTexture final : public GpuTexture {
public:
    StandInTexture(GpuDevice* device, const GpuTextureDescription& description, MacSurface* surface, uint32_t plane)
        : device_(retainMacObject(device)), surface_(retainMacObject(surface))
    {
        record_.description = description;
        // A texture without a surface records the identifier 0 and, as makeTexture passes it,
        // plane 0.
        record_.surfaceId = surface ? surface->surfaceId() : 0;
        record_.plane = plane;
    }
    ~StandInTexture() override { textureHandles().forget(this); }

    uint32_t width() const override { return record_.description.width; }
    uint32_t height() const override { return record_.description.height; }
    GpuPixelFormat pixelFormat() const override { return record_.description.pixelFormat; }
    GpuDevice* device() const override { return device_.get(); }

    void replaceRegion(const GpuRegion& region, uint32_t level, uint32_t slice, const void* bytes,
                       size_t bytesPerRow, size_t bytesPerImage) override
    {
        MacStandIn::ReplacedRegion replaced{region, level, slice, bytesPerRow, bytesPerImage, {}};
        // Zero bytes per image means a single flat image, measured by its rows: 256 bytes per row
        // and a height of 64 give 16384 bytes. The source must be readable for the whole length,
        // padding of the last row included.
        const size_t length = bytesPerImage ? bytesPerImage : bytesPerRow * region.height;
        const auto* first = static_cast<const uint8_t*>(bytes);
        // The pixels are copied during the call, so the caller may reuse its memory straight away.
        // This happens before the lock is taken, which keeps large copies out of the shared mutex.
        replaced.bytes.assign(first, first + length);
        std::lock_guard<std::mutex> lock(state().mutex);
        record_.replacements.push_back(std::move(replaced));
    }

    MacStandIn::TextureRecord record() const
    {
        // Copied under the lock because another thread may be adding a replaced region to the same
        // record.
        std::lock_guard<std::mutex> lock(state().mutex);
        return record_;
    }

private:
    MacRef<GpuDevice> device_;
    MacRef<MacSurface> surface_;
    MacStandIn::TextureRecord record_;
};

// Copies its contents at construction, so later changes to the caller's memory do not show. The
// source must hold at least the given length.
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
    // The description is const once built, so samplerDescription reads it without the mutex. Depth
    // states work the same way.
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
    // Both functions are retained, as the stored description refers to them and the caller may
    // drop its own references once the pipeline is made.
    StandInPipeline(const GpuPipelineDescription& description)
        : vertex_(retainMacObject(description.vertexFunction)), fragment_(retainMacObject(description.fragmentFunction))
    {
        record.description = description;
        // Names are copied out so that a test can compare them without touching the function
        // objects; a missing function gives an empty name.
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
    // Receives the names already parsed and with the removed ones taken out; the raw bytes are
    // kept only to be read back through libraryBytes.
    StandInLibrary(std::vector<uint8_t> bytes, std::set<std::string> functions)
        : bytes(std::move(bytes)), functions_(std::move(functions))
    {
    }

    GpuFunction* makeFunction(const char* name) override
    {
        // A null or unknown name gives null, with no error object. The null test must come first,
        // since a std::string cannot be built from a null pointer.
        if (!name || !functions_.count(name))
            return nullptr;
        // Each call makes a new object, so asking twice for one name gives two different pointers,
        // and the caller owns a reference to each.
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

std::set<std::string> parseLibrary(const std::vector<uint8_t>& bytes, bool& valid)
{
    std::set<std::string> names;
    // The size is tested first so that the comparison never reads past a short input. The four
    // letters alone make a valid library with no functions.
    valid = bytes.size() >= 4 && std::memcmp(bytes.data(), "MTLB", 4) == 0;
    if (!valid)
        return names;
    // With "MTLB" followed by "vs", a zero, "fs" and a zero, the ten bytes parse like this: the
    // first name spans 4 to 6, the search resumes at 7, the second spans 7 to 9, and position 10
    // ends the loop.
    size_t at = 4;
    while (at < bytes.size()) {
        const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), 0);
        // An empty name ends the list, so anything after two zeros in a row is ignored.
        if (end == bytes.begin() + static_cast<std::ptrdiff_t>(at))
            break;
        names.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
        // Steps over the zero. If the last name has none, the search stops at the end of the data,
        // the name is still taken, and this position lands one past the size, which ends the loop.
        at = static_cast<size_t>(end - bytes.begin()) + 1;
    }
    return names;
}

// Each maker asks for an injected refusal before building anything, and hands its caller an owned
// reference. Libraries and pipelines have failure flags of their own instead, because they must
// also report an error with a text.
class StandInDevice final : public GpuDevice {
public:
    GpuCommandQueue* makeCommandQueue() override
    {
        // Asking uses the refusal up, so the call after a refused one succeeds again.
        if (refused(MacStandIn::GpuMake::CommandQueue))
            return nullptr;
        return makeQueue(this);
    }

    GpuLibrary* makeLibrary(const MacBytes* data, MacRef<MacError>& error) override
    {
        std::string failure;
        std::set<std::string> removed;
        {
            // The switches are copied out under the lock and the parsing is done after it is
            // dropped, so other threads are not held up by a large library.
            GpuState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.failLibrary) {
                // Cleared as it is read, so one request fails one library, even if the data would
                // have been invalid anyway.
                s.failLibrary = false;
                failure = s.libraryFailure;
            }
            removed = s.removedFunctions;
        }
        std::vector<uint8_t> bytes;
        // Null data leaves the bytes empty, which parseLibrary reports as invalid, so it ends in
        // an error like any other bad input.
        if (data) {
            const auto* first = static_cast<const uint8_t*>(data->bytes());
            bytes.assign(first, first + data->size());
        }
        bool valid = false;
        std::set<std::string> names = parseLibrary(bytes, valid);
        // A text injected by the test takes precedence over the one for invalid data.
        if (!valid && failure.empty())
            failure = "Invalid library file";
        if (!failure.empty()) {
            error = MacStandIn::makeError(failure);
            return nullptr;
        }
        // Acts on this library's own set, so removing a function does not affect libraries made
        // earlier. Names that are not in it are passed over.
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
        // The null test comes first and cuts the check short, so a call without a surface leaves a
        // pending refusal in place for the next one.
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
            // Reached only when no failure was injected, so failed attempts are not counted.
            ++s.pipelinesMade;
        }
        return makeMacObject<StandInPipeline>(description).release();
    }
};

} // namespace

namespace StandInGpu {

GpuState& state()
{
    // Built on first use, with the language making sure that threads racing to it get one finished
    // object.
    static GpuState s;
    return s;
}

// Finds and removes one pending refusal, so each takes effect once. It locks the state's mutex
// itself, so it must not be called with that mutex held.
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

} // namespace StandInGpu

namespace MacPlatform {

GpuTextureDescription describeFlatTexture(GpuPixelFormat format, uint32_t width, uint32_t height, bool mipmapped)
{
    GpuTextureDescription description;
    description.pixelFormat = format;
    description.width = width;
    description.height = height;
    if (mipmapped) {
        // Adds one level for each halving of the longer side, on top of the count a new
        // description starts with. A 256 by 64 texture adds eight, for 256 down to 2; a side of 5
        // adds two, for 5 and 2. A side of 1 or 0 adds none.
        for (uint32_t side = std::max(width, height); side > 1; side /= 2)
            ++description.mipLevels;
    }
    return description;
}

GpuTextureDescription describeCubeTexture(GpuPixelFormat format, uint32_t size, bool mipmapped)
{
    // Cube faces are square, so the one size serves as width and height, and the mip count follows
    // from it.
    GpuTextureDescription description = describeFlatTexture(format, size, size, mipmapped);
    description.kind = GpuTextureKind::Cube;
    return description;
}

namespace Gpu {

GpuDevice* makeDefaultDevice()
{
    {
        // The lock covers only the test. Each successful call makes a separate device, so two
        // calls do not give the same pointer.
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

// The reference found for the handle is passed out to the caller, who must release it.
GpuTexture* adoptNativeTexture(void* handle) { return textureHandles().adopt(handle).release(); }

void* nativeTexture(const GpuTexture* texture) { return textureHandles().handleOf(texture); }

} // namespace Gpu

} // namespace MacPlatform

namespace MacStandIn {

void resetGpu()
{
    // The failure texts are left as they are, since they are read only when their flags are set.
    // Live objects are not touched either, so liveGpuObjects can still be above zero after a
    // reset.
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

// Unlike the one-time failures, this stays in force for every library made afterwards, until
// resetGpu.
void removeLibraryFunction(const std::string& name)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().removedFunctions.insert(name);
}

// Waits until the next attempt to make an object of this kind, however much later that is.
void refuseNext(GpuMake what)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().refusals.insert(what);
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

// Counts successful pipelines since the last resetGpu, not the ones still alive.
size_t pipelinesMade()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().pipelinesMade;
}

std::vector<uint8_t> libraryBytes(const GpuLibrary* library)
{
    return static_cast<const StandInLibrary*>(library)->bytes;
}

MacRef<GpuDrawable> makeDrawable(GpuDevice* device, const GpuTextureDescription& description)
{
    // The texture comes from the device's ordinary maker, so a pending Texture refusal is used up
    // here too. The drawable takes over the reference the maker returns.
    return makeMacObject<StandInDrawable>(adoptMacObject(device->makeTexture(description)));
}

long liveGpuObjects()
{
    // Sums the per-class counts so that a test can compare before and after to find a leaked
    // reference. Errors and surfaces are not part of the sum.
    return GpuDevice::liveCount() + GpuCommandQueue::liveCount() + GpuCommandBuffer::liveCount() +
           GpuRenderEncoder::liveCount() + GpuTexture::liveCount() + GpuBuffer::liveCount() +
           GpuSampler::liveCount() + GpuDepthState::liveCount() + GpuPipeline::liveCount() +
           GpuFunction::liveCount() + GpuLibrary::liveCount() + GpuDrawable::liveCount() + MacBytes::liveCount();
}

} // namespace MacStandIn

} // namespace Veyr
