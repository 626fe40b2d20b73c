// The mirror: a layer the compositor does not show but renders its own output into, through two
// render textures this client makes and names in the layer's block; and the block lock that a
// reader holds while it uses the current one.
#include "client/compositor/CompositorMirror.h"

#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorExchange.h"
#include "common/EnumText.h"
#include "common/ThrowStream.h"
#include "render/Texture.h"
#include "render/TextureRef.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace Veyr {
namespace {

static_assert(mirrorLayerType == INTERNAL_NO_DISPLAY);

// The mirror's textures are named in the left eye record of each buffer; the record's 64-bit
// word after the name is the buffer's ready mark, which the compositor sets to 1 once it has
// rendered a new image into that buffer.
CompositorLayerEyeRecord& mirrorRecord(LayerBlock& block, int buffer)
{
    return layerEyeRecord(block, Veyr_Eye_Left, buffer);
}

int64_t readyMark(LayerBlock& block, int buffer)
{
    return __atomic_load_n(&mirrorRecord(block, buffer).frameNumber, __ATOMIC_ACQUIRE);
}

void clearReadyMark(LayerBlock& block, int buffer)
{
    __atomic_store_n(&mirrorRecord(block, buffer).frameNumber, int64_t{0}, __ATOMIC_RELEASE);
}

// The two eyes side by side. The per-eye width comes from the compositor's block, so doubling
// it may not fit an int; such a size is refused here instead of reaching the backend.
int32_t mirrorWidth(int32_t layerWidth)
{
    const int64_t width = int64_t{2} * layerWidth;
    if (layerWidth < 1 || width > std::numeric_limits<int32_t>::max())
        Details::ThrowStream("Invalid mirror texture width: 2 x ") << layerWidth;
    return static_cast<int32_t>(width);
}

// The size of the public record of each graphics API.
size_t recordSize(Veyr_GraphicsAPI api)
{
    switch (api) {
    case Veyr_GraphicsAPI_DirectX:
        return sizeof(Veyr_DX11Texture);
    case Veyr_GraphicsAPI_OpenGL:
        return sizeof(Veyr_GLTexture);
    case Veyr_GraphicsAPI_Metal:
        return sizeof(Veyr_MetalTexture);
    case Veyr_GraphicsAPI_Vulkan:
        return sizeof(Veyr_VulkanTexture);
    default:
        Details::ThrowStream("Invalid graphics api: ") << stringForEnumImpl(api);
    }
}
static_assert(sizeof(Veyr_DX11Texture) == 24 && sizeof(Veyr_GLTexture) == 16 && sizeof(Veyr_MetalTexture) == 16 &&
              sizeof(Veyr_VulkanTexture) == 104);

} // namespace

void writeMirrorTexture(ITexture& texture, Veyr_CompositorTexture& out, int32_t* outWidth, int32_t* outHeight)
{
    const glm::ivec2 size = texture.size();
    if (outWidth)
        *outWidth = size.x;
    if (outHeight)
        *outHeight = size.y;
    std::unique_ptr<TextureRef> address = texture.textureAddress();
    if (!address || !address->compositorTexture())
        Details::ThrowStream("mirror texture has no record");
    const Veyr_CompositorTexture* record = address->compositorTexture();
    std::memcpy(&out, record, recordSize(record->graphicsAPI));
}

void VeyrCompositorClient::createMirrorLayer(Veyr_CompositorLayer& out)
{
    VeyrCompositorLayerCreateInfo info;
    info.type = mirrorLayerType;
    Veyr::createLayer(*data_, ownSharedMem_, info, out, LayerUser::Client);
}

void VeyrCompositorClient::createMirrorTexture(int layerId)
{
    if (!hasBackend())
        Details::ThrowStream("Backend not initialized");
    lock(layerId);
    try {
        auto table = data_->layers.lock();
        std::shared_ptr<ClientLayerInfo> layer = table->layerById(layerId);
        const int32_t width = mirrorWidth(data_->layerWidth);
        const int32_t height = data_->layerHeight;
        auto backendInfo = backendState(*data_)->lock();
        BackendInfo::LayerTextures& textures = backendInfo->sharedTextures[layer];
        TextureSharingOptions sharing;
        sharing.enabled = ownSharedMem_;
        for (int buffer = 0; buffer < 2; ++buffer) {
            std::shared_ptr<IRenderTexture> texture = backendInfo->backend->createRenderTexture(
                width, height, SharedTextureAccess::Write, RenderTargetOptions{}, sharing);
            if (!texture)
                Details::ThrowStream("unable to create render textures");
            mirrorRecord(*layer->block, buffer).renderTexture = texture->id().toSharedMem();
            // Replacing the entry releases a texture an earlier call made.
            textures[buffer].left.renderTexture = std::move(texture);
        }
    } catch (...) {
        // The first failure is the one to report; the lock still goes.
        try {
            unlock(layerId);
        } catch (...) {
        }
        throw;
    }
    unlock(layerId);
}

void VeyrCompositorClient::lock(int layerId)
{
    // The wait for the block's lock happens without the table's lock, holding only this
    // reference: a compositor that keeps the block locked then delays this call alone, not the
    // heartbeat or the other calls (and the wait is bounded). The take is counted in the layer's
    // holders as it happens, so a reconnection in between, or at any time until unlock, leaves
    // the lock to this process.
    std::shared_ptr<ClientLayerInfo> layer = data_->layers.lock()->layerById(layerId);
    LayerBlockLock<LayerBlock> held(*layer->block, layer->holders, &data_->closing);
    auto table = data_->layers.lock();
    layer->heldLock = std::move(held);
    layer->locked = true;
}

std::shared_ptr<ITexture> VeyrCompositorClient::getMirrorTexture(int layerId)
{
    auto table = data_->layers.lock();
    Exclusive<BackendInfo>* holder = backendState(*data_);
    if (!holder)
        Details::ThrowStream("backend not initialized");
    std::shared_ptr<ClientLayerInfo> layer = table->layerById(layerId);
    if (!layer->locked || !layer->heldLock)
        Details::ThrowStream("layer not locked");
    if (layer->createInfo.type != mirrorLayerType)
        Details::ThrowStream("layer is not a mirror");
    auto backendInfo = holder->lock();
    auto entry = backendInfo->sharedTextures.find(layer);
    if (entry == backendInfo->sharedTextures.end())
        Details::ThrowStream("no textures for layer");

    LayerBlock& block = *layer->block;
    int index = loadBufferIndex(block);
    if (index >= 2)
        Details::ThrowStream("out of range index: ") << index;
    // A new image in the other buffer: read that one from now on, and clear the mark of the
    // buffer left so that the compositor may render into it again.
    if (readyMark(block, 1 - index) == 1) {
        clearReadyMark(block, index);
        layer->heldLock->flipBufferIndex();
        index = 1 - index;
    }
    const std::shared_ptr<IRenderTexture>& texture = entry->second[index].left.renderTexture;
    if (!texture)
        Details::ThrowStream("shared texture not initialized");
    mirrorRecord(block, index).renderTexture = texture->id().toSharedMem();
    return texture->getTexture();
}

void VeyrCompositorClient::unlock(int layerId)
{
    auto table = data_->layers.lock();
    std::shared_ptr<ClientLayerInfo> layer = table->layerById(layerId);
    // Only the holder may release the block's lock: releasing the compositor's would let both
    // processes into the block.
    if (!layer->heldLock || !layer->heldLock->held())
        Details::ThrowStream("layer not locked");
    // A layer that is not a mirror is published by the unlock: the compositor reads the buffer
    // just written.
    if (layer->createInfo.type != mirrorLayerType)
        layer->heldLock->flipBufferIndex();
    layer->heldLock.reset();
    layer->locked = false;
}

} // namespace Veyr
