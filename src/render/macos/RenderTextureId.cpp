// Render-texture ids over the system's shared surfaces: making one, finding one another process
// made by its number, and the record and log forms of both.
#include "render/RenderTextureId.h"

#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/macos/MacObject.h"
#include "render/macos/SurfaceStore.h"

#include <utility>

namespace Veyr {

using MacPlatform::MacSurface;

namespace {

// The only properties a surface is made with; the binding backends choose the pixel layout.
constexpr int32_t bytesPerPixel = 4;

} // namespace

void SurfaceReleaser::operator()(MacSurface* surface) const noexcept { CFReleaser()(surface); }

RenderTextureId::RenderTextureId(glm::ivec2 size)
{
    MacPlatform::SurfaceProperties properties;
    properties.width = size.x;
    properties.height = size.y;
    properties.bytesPerElement = bytesPerPixel;
    // Global, so that the compositor can look the surface up by its number.
    properties.global = true;
    surface_.reset(MacPlatform::SurfaceStore::create(properties));
    if (!surface_) {
        Log(LogLevel::Error) << "Unable to create IOSurface of size: (" << size.x << ", " << size.y << ")";
        return;
    }
    Log(LogLevel::Debug) << "Created IOSurface of size: (" << size.x << ", " << size.y
                         << "), id: " << static_cast<unsigned>(surface_->surfaceId());
}

RenderTextureId::RenderTextureId(AppLifecycleManager&, RenderTextureIdSharedMem record)
{
    if (Details::recordNamesTexture(record)) {
        // Kept even when the look-up fails; getInd answers 0 for an invalid id all the same.
        index_ = record.index;
        surface_.reset(MacPlatform::SurfaceStore::lookup(record.surfaceId));
        if (!surface_)
            Log(LogLevel::Error) << "Unable to lookup IOSurface: " << static_cast<unsigned>(record.surfaceId);
        return;
    }
    Log(LogLevel::Error) << "RenderTextureId: construction failed, proceeding with invalid id";
}

RenderTextureId::~RenderTextureId() = default;

RenderTextureId::RenderTextureId(RenderTextureId&& other) noexcept
    : surface_(std::move(other.surface_)), index_(other.index_)
{
}

RenderTextureId& RenderTextureId::operator=(RenderTextureId&& other) noexcept
{
    // Releasing first and taking over second would drop the very surface an id assigned to
    // itself goes on holding.
    if (this != &other) {
        index_ = std::exchange(other.index_, 0);
        surface_ = std::move(other.surface_);
    }
    return *this;
}

bool RenderTextureId::isValid() const { return surface_ != nullptr; }

glm::ivec2 RenderTextureId::getSize() const
{
    if (!surface_)
        return {0, 0};
    return {surface_->width(), surface_->height()};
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
    record.surfaceId = surface_->surfaceId();
    return record;
}

bool RenderTextureId::isSame(const RenderTextureIdSharedMem& record) const
{
    return surface_ && surface_->surfaceId() == record.surfaceId;
}

void RenderTextureId::appendOwnFields(Details::TextBuilder& b) const
{
    append(b, ", ");
    append(b, static_cast<const void*>(surface_.get()));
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
