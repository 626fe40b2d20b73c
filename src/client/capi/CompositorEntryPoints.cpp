// The exported compositor calls: making a compositor from a headset handle, ending it, and the
// call frame around each operation of the compositor client.
#include "client/capi/ApiFrame.h"
#include "client/capi/HandleRegistry.h"
#include "client/compositor/CompositorClientData.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "client/headset/ClientHeadset.h"

#include <VeyrClient.h>

#include <cstring>

using namespace Veyr;
using Api::runCompositorFrame;

namespace {

// A row whose output is checked before the entry line: a null output gives API_NullInPointer,
// nothing logged.
template <class Out, class Op>
Veyr_ErrorCode earlyOutput(const char* name, Veyr_Compositor handle, Out* out, Op&& op)
{
    if (!out)
        return Veyr_ErrorCode_API_NullInPointer;
    return runCompositorFrame(name, handle, [&](VeyrCompositorClient& client) { return op(client, *out); });
}

// C callers may hand any byte in a bool; the flags go to the compositor as given, so any byte
// but 0 is true (reading such a byte as a C++ bool would be undefined).
bool flag(const bool& value)
{
    unsigned char raw = 0;
    std::memcpy(&raw, &value, 1);
    return raw != 0;
}

// Whether the compositor blends the layer: an opaque base layer needs no blending unless the
// application asks for sampled alpha. Unknown modes blend.
bool disableBlending(Veyr_AlphaMode mode, Veyr_CompositorLayerType type)
{
    switch (mode) {
    case Veyr_AlphaMode_Auto:
        return type == Veyr_CompositorLayerType_Base;
    case Veyr_AlphaMode_One:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

Veyr_ErrorCode veyr_Headset_createCompositor(Veyr_Headset headset, Veyr_Compositor* outCompositor)
{
    // Checked before anything is made: a compositor whose handle could not be handed back
    // would be left registered and running with no way to end it.
    if (!outCompositor)
        return Veyr_ErrorCode_API_NullInPointer;
    try {
        if (Api::entryLoggingOn())
            Api::logEntry("veyr_Headset_createCompositor", headset);
        // The client keeps its own owner of the headset, so the headset handle may go first.
        std::shared_ptr<ClientHeadset> owner = acquireHeadsetForCompositor(headset);
        if (!owner)
            return Api::invalidObject(headset);
        auto client = std::make_shared<VeyrCompositorClient>(NotNull<std::shared_ptr<ClientHeadset>>(std::move(owner)));
        *outCompositor = registerCompositor(std::move(client));
        return Veyr_ErrorCode_None;
    } catch (...) {
        return Api::unknownError();
    }
}

Veyr_ErrorCode veyr_Compositor_destroy(Veyr_Compositor compositor)
{
    try {
        if (Api::entryLoggingOn())
            Api::logEntry("veyr_Compositor_destroy", compositor);
        // Calls on other threads are marked closing and waited for (each gives up its wait on
        // the compositor within its bound); the client then ends here, so that nothing of it is
        // left on the application's device when this returns.
        if (!destroyCompositor(compositor))
            return Api::invalidObject(compositor);
        return Veyr_ErrorCode_None;
    } catch (...) {
        return Api::unknownError();
    }
}

Veyr_ErrorCode veyr_Compositor_createLayer(Veyr_Compositor compositor, const Veyr_CompositorLayerCreateInfo* info,
                                           Veyr_CompositorLayer* outLayer)
{
    if (!info)
        return Veyr_ErrorCode_API_NullInPointer;
    return runCompositorFrame("veyr_Compositor_createLayer", compositor, [&](VeyrCompositorClient& client) {
        if (!outLayer)
            return Veyr_ErrorCode_API_NullInPointer;
        VeyrCompositorLayerCreateInfo layer;
        layer.type = info->layerType;
        layer.disableTimeWarp = flag(info->disableTimeWarp);
        layer.disableBlending = disableBlending(info->alphaMode, info->layerType);
        layer.disableFading = flag(info->disableFading);
        layer.disableDistortion = flag(info->disableDistortion);
        // A refused layer leaves *outLayer as it was and is still a success.
        client.createLayer(layer, *outLayer);
        return Veyr_ErrorCode_None;
    });
}

// Defined with the header's declaration in scope: its assembler label gives the definition the
// one symbol applications link against.
Veyr_ErrorCode veyr_Compositor_deleteLayer(Veyr_Compositor compositor, int32_t layerId)
{
    // Only the application's own layers: the mirror's is the client's.
    return runCompositorFrame("veyr_Compositor_deleteLayer", compositor, [&](VeyrCompositorClient& client) {
        return deleteLayer(client.data(), layerId, LayerUser::Application);
    });
}

Veyr_ErrorCode veyr_Compositor_submit(Veyr_Compositor compositor, const Veyr_CompositorLayerSubmitInfo* layers,
                                      size_t layerCount)
{
    return runCompositorFrame("veyr_Compositor_submit", compositor, [&](VeyrCompositorClient& client) {
        return client.submitGroup(layers, layerCount);
    });
}

Veyr_ErrorCode veyr_Compositor_waitForRenderPose(Veyr_Compositor compositor, Veyr_Pose* outPose)
{
    return runCompositorFrame("veyr_Compositor_waitForRenderPose", compositor,
                              [&](VeyrCompositorClient& client) { return client.waitForRenderPose(outPose); });
}

Veyr_ErrorCode veyr_Compositor_getLastRenderPose(Veyr_Compositor compositor, Veyr_Pose* outPose)
{
    return earlyOutput("veyr_Compositor_getLastRenderPose", compositor, outPose,
                       [](VeyrCompositorClient& client, Veyr_Pose& out) {
                           out = client.getLastRenderPose();
                           return Veyr_ErrorCode_None;
                       });
}

Veyr_ErrorCode veyr_Compositor_isReady(Veyr_Compositor compositor, bool* outReady)
{
    return earlyOutput("veyr_Compositor_isReady", compositor, outReady, [](VeyrCompositorClient& client, bool& out) {
        out = client.isReady();
        return Veyr_ErrorCode_None;
    });
}

Veyr_ErrorCode veyr_Compositor_getAdapterId(Veyr_Compositor compositor, Veyr_AdapterId* outAdapterId)
{
    return earlyOutput("veyr_Compositor_getAdapterId", compositor, outAdapterId,
                       [](VeyrCompositorClient& client, Veyr_AdapterId& out) { return client.getAdapterId(out); });
}

} // extern "C"
