// The exported mirror call: the compositor's output image handed to the application as a
// texture of the compositor's backend, in one call that locks, reads and unlocks the mirror.
#include "client/capi/HiddenEntryPoints.h"

#include "client/capi/ApiFrame.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/CompositorMirror.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <mutex>

using namespace Veyr;

namespace {

// With the block's lock held: the current texture into the application's record.
Veyr_ErrorCode readMirror(VeyrCompositorClient& client, int layerId, Veyr_CompositorTexture* outTexture,
                          int32_t* outWidth, int32_t* outHeight)
{
    std::shared_ptr<ITexture> texture = client.getMirrorTexture(layerId);
    // The application hands a record tagged 0 and learns the API from the tag written back; a
    // record already tagged is one it meant for something else.
    if (outTexture->graphicsAPI != 0)
        return Veyr_ErrorCode_Compositor_UnableToUseTexture;
    writeMirrorTexture(*texture, *outTexture, outWidth, outHeight);
    return Veyr_ErrorCode_None;
}

} // namespace

extern "C" {

Veyr_ErrorCode veyr_c_0(Veyr_Compositor compositor, Veyr_CompositorTexture* outTexture, int32_t* outWidth,
                        int32_t* outHeight)
{
    return Api::runCompositorFrame("veyr_c_0", compositor, [&](VeyrCompositorClient& client) {
        if (!outTexture)
            return Veyr_ErrorCode_API_NullOutPointersOnly;
        VeyrCompositorClientData& data = client.data();
        // One mirror call at a time per client: the mirror's layer and its made-flag are
        // checked and set across the whole call.
        std::lock_guard<std::mutex> mirror(data.mirrorCall);
        // Got behind other mirror calls once the destroy had begun: their waits would add up
        // one after another, so this one begins none and ends as a call on a gone handle.
        if (data.closing.load())
            return Api::invalidObject(compositor);
        // A layer gone from the client (deleted, whatever deleted it) is made anew, with its
        // textures: the mirror goes on instead of failing for good.
        if (data.mirrorLayer.layerId != 0 && !hasLayer(data, data.mirrorLayer.layerId)) {
            Log(LogLevel::Debug) << "Mirror layer " << data.mirrorLayer.layerId << " is gone; making a new one";
            data.mirrorLayer = Veyr_CompositorLayer{};
            data.mirrorTexturesMade = false;
        }
        if (data.mirrorLayer.layerId == 0) {
            client.createMirrorLayer(data.mirrorLayer);
            if (data.mirrorLayer.layerId == 0)
                Details::ThrowStream("createLayer should not return layer id of 0");
        }
        const int layerId = data.mirrorLayer.layerId;
        if (!data.mirrorTexturesMade) {
            if (!client.hasBackend())
                return Veyr_ErrorCode_Compositor_NotSwapped;
            client.createMirrorTexture(layerId);
            data.mirrorTexturesMade = true;
        }
        client.lock(layerId);
        Veyr_ErrorCode code = Veyr_ErrorCode_None;
        try {
            code = readMirror(client, layerId, outTexture, outWidth, outHeight);
        } catch (...) {
            // The read's failure is the one reported; the lock still goes.
            try {
                client.unlock(layerId);
            } catch (...) {
            }
            throw;
        }
        client.unlock(layerId);
        return code;
    });
}

} // extern "C"
