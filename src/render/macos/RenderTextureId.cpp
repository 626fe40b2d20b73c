// Render-texture ids over the system's shared surfaces: making one, finding one another process
// made by its number, and the record and log forms of both.
#include "render/RenderTextureId.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/macos/MacObject.h"
#include "render/macos/RenderTextureIdState.h"
#include "render/macos/SurfaceStore.h"

#include <memory>
#include <utility>

namespace Veyr {

using MacPlatform::MacSurface;

namespace {

// The only properties a surface is made with; the binding backends choose the pixel layout.
constexpr int32_t bytesPerPixel = 4;

// A new id's state for the surface it now holds a reference to.
std::unique_ptr<RenderTextureIdState, RenderTextureIdStateDeleter> holding(MacRef<MacSurface> surface)
{
    auto state = std::make_unique<RenderTextureIdState>();
    state->surface = std::move(surface);
    return std::unique_ptr<RenderTextureIdState, RenderTextureIdStateDeleter>(state.release());
}

} // namespace

void RenderTextureIdStateDeleter::operator()(RenderTextureIdState* state) const noexcept
{
    std::default_delete<RenderTextureIdState>()(state);
}

RenderTextureId::RenderTextureId(glm::ivec2 size)
{
    MacPlatform::SurfaceProperties properties;
    properties.width = size.x;
    properties.height = size.y;
    properties.bytesPerElement = bytesPerPixel;
    // Global, so that the compositor can look the surface up by its number.
    properties.global = true;
    MacRef<MacSurface> surface(MacPlatform::SurfaceStore::create(properties));
    if (!surface) {
        Log(LogLevel::Error) << "Unable to create IOSurface of size: (" << size.x << ", " << size.y << ")";
        return;
    }
    state_ = holding(std::move(surface));
    Log(LogLevel::Debug) << "Created IOSurface of size: (" << size.x << ", " << size.y
                         << "), id: " << static_cast<unsigned>(state_->surface->surfaceId());
}

RenderTextureId::RenderTextureId(AppLifecycleManager&, RenderTextureIdSharedMem record)
{
    if (Details::recordNamesTexture(record)) {
        // Kept even when the look-up fails; getInd answers 0 for an invalid id all the same.
        index_ = record.index;
        MacRef<MacSurface> surface(MacPlatform::SurfaceStore::lookup(record.surfaceId));
        if (!surface) {
            Log(LogLevel::Error) << "Unable to lookup IOSurface: " << static_cast<unsigned>(record.surfaceId);
            return;
        }
        state_ = holding(std::move(surface));
        return;
    }
    Log(LogLevel::Error) << "RenderTextureId: construction failed, proceeding with invalid id";
}

RenderTextureId::~RenderTextureId() = default;

RenderTextureId::RenderTextureId(RenderTextureId&& other) noexcept
    : state_(std::move(other.state_)), index_(other.index_)
{
}

RenderTextureId& RenderTextureId::operator=(RenderTextureId&& other) noexcept
{
    // Releasing first and taking over second would drop the very surface an id assigned to
    // itself goes on holding.
    if (this != &other) {
        index_ = std::exchange(other.index_, 0);
        state_ = std::move(other.state_);
    }
    return *this;
}

bool RenderTextureId::isValid() const { return state_ != nullptr; }

MacSurface* RenderTextureId::surface() const { return state_ ? state_->surface.get() : nullptr; }

glm::ivec2 RenderTextureId::getSize() const
{
    if (!state_)
        return {0, 0};
    return {state_->surface->width(), state_->surface->height()};
}

uint64_t RenderTextureId::getDeviceMemorySize() const
{
    Details::ThrowStream("RenderTextureId::getDericeMemorySize() not supported on this platform");
}

RenderTextureIdSharedMem RenderTextureId::toSharedMem() const
{
    if (!isValid())
        Details::ThrowStream("toSharedMem called on invalid RenderTextureId");
    RenderTextureIdSharedMem record; // all zeros
    record.magic[0] = RenderTextureIdSharedMem::magic0;
    record.magic[1] = RenderTextureIdSharedMem::magic1;
    record.index = drawnIndex();
    record.surfaceId = state_->surface->surfaceId();
    return record;
}

bool RenderTextureId::isSame(const RenderTextureIdSharedMem& record) const
{
    return state_ && state_->surface->surfaceId() == record.surfaceId;
}

void RenderTextureId::appendOwnFields(Details::TextBuilder& b) const
{
    append(b, ", ");
    append(b, static_cast<const void*>(surface()));
}

namespace Details {

void append(TextBuilder& b, const RenderTextureIdSharedMem& record)
{
    append(b, "RenderTextureIdSharedMem(");
    if (record.isSet()) {
        append(b, static_cast<unsigned>(record.index));
        append(b, ", ");
        append(b, static_cast<unsigned>(record.surfaceId));
    } else {
        append(b, "unset");
    }
    append(b, ")");
}

} // namespace Details
} // namespace Veyr
