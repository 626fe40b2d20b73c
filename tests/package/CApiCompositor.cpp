// The compositor calls seen from a C++ application that links the shared library through the
// public header: every call links (deleteLayer under the one symbol the library exports) and
// runs its frame without a compositor service. Exits with the number of failed checks.
#include <VeyrClient.h>

#include <cstdio>

namespace {

// Drives one headset and one compositor through a fixed sequence of calls and compares each
// returned code with the wanted one, adding mismatches to this counter. A mismatch doesn't stop
// the run, but the order matters: later calls use the handles that earlier ones filled in, and the
// last one reuses a destroyed compositor.
int failures = 0;

void expect(const char* what, Veyr_ErrorCode got, Veyr_ErrorCode wanted)
{
    const bool ok = got == wanted;
    std::printf("%s %s: got %d, wanted %d\n", ok ? "ok  " : "FAIL", what, static_cast<int>(got), static_cast<int>(wanted));
    failures += ok ? 0 : 1;
}

} // namespace

int main()
{
    Veyr_Headset headset = nullptr;
    Veyr_Compositor compositor = nullptr;
    Veyr_CompositorLayerCreateInfo info{};
    Veyr_CompositorLayer layer{};
    Veyr_Pose pose{};
    Veyr_AdapterId adapter{};
    // Starts as true so that isReady has to write false; a call that returned None without
    // touching it would be counted at the end.
    bool ready = true;

    // Compositor and create info are both null, and the missing info is the error wanted; the next
    // call supplies the info, which leaves the handle to be refused.
    expect("layer without create info", veyr_Compositor_createLayer(nullptr, nullptr, &layer),
           Veyr_ErrorCode_API_NullInPointer);
    expect("layer on a null compositor", veyr_Compositor_createLayer(nullptr, &info, &layer),
           Veyr_ErrorCode_API_InvalidArgument);
    expect("headset", veyr_createHeadset(static_cast<Veyr_ClientCapabilities>(0), &headset), Veyr_ErrorCode_None);
    expect("compositor", veyr_Headset_createCompositor(headset, &compositor), Veyr_ErrorCode_None);
    // Destroyed ahead of its compositor on purpose: the calls below expect the compositor to keep
    // answering without the headset handle.
    expect("headset destroy", veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
    expect("isReady", veyr_Compositor_isReady(compositor, &ready), Veyr_ErrorCode_None);
    expect("isReady without output", veyr_Compositor_isReady(compositor, nullptr), Veyr_ErrorCode_API_NullInPointer);
    expect("adapter id while away", veyr_Compositor_getAdapterId(compositor, &adapter), Veyr_ErrorCode_UnknownError);
    expect("last render pose", veyr_Compositor_getLastRenderPose(compositor, &pose), Veyr_ErrorCode_None);
    expect("submit without an array", veyr_Compositor_submit(compositor, nullptr, 1), Veyr_ErrorCode_API_NullInPointer);
    // The null pose is not the error wanted here, unlike the null output of isReady above.
    expect("render pose while away", veyr_Compositor_waitForRenderPose(compositor, nullptr),
           Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
    // Both createLayer calls were expected to fail, so 3 names no layer.
    expect("deleteLayer of no layer", veyr_Compositor_deleteLayer(compositor, 3), Veyr_ErrorCode_API_NotRegistered);
    expect("destroy", veyr_Compositor_destroy(compositor), Veyr_ErrorCode_None);
    expect("second destroy", veyr_Compositor_destroy(compositor), Veyr_ErrorCode_API_InvalidArgument);
    if (ready) {
        std::printf("FAIL ready without a compositor\n");
        ++failures;
    }
    std::printf("%d failed\n", failures);
    return failures;
}
