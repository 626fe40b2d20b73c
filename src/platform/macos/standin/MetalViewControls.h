// Test controls of the stand-in Metal view host: what the view logic told its view and layer,
// the window changes and clicks a user would make (delivered on the main loop), and the display
// the refresh rate is read from.
#pragma once

#include "render/metal/MetalViewHost.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Veyr::MacStandIn {

struct ViewRecord {
    MacPlatform::MacRect frame;
    uint64_t autoresizingMask = 0;
    bool wantsLayer = false;
    bool observingFrame = false;
    MacPlatform::MacWindow* window = nullptr; // the window it is the content view of
};
ViewRecord viewRecord(const MacPlatform::HostView* view);
// The view last installed as the window's content view since the last reset; null when none.
MacPlatform::HostView* contentViewOf(const MacPlatform::MacWindow* window);
// How many views were detached from their callbacks off the main loop, where the system may be
// calling them at that moment; since the last reset.
size_t callbacksClearedOffMainLoop();

struct LayerRecord {
    bool opaque = false;
    MacPlatform::GpuDevice* device = nullptr;
    double contentsScale = 0;
    std::vector<MacPlatform::MacSize> drawableSizes; // every setDrawableSize, in order
    size_t drawablesHandedOut = 0;
};
LayerRecord layerRecord(const MacPlatform::MetalLayer* layer);

// While set, the view system refuses to make views.
void refuseViews(bool refuse);
// The layer's next nextDrawable answers null.
void refuseNextDrawable();

// Each returns once delivered on the main loop. A resize changes the view's size in points and
// posts the frame-change notification; a backing change sets the scale of the view's window.
void resizeView(MacPlatform::HostView* view, MacPlatform::MacSize points);
void changeBackingScale(MacPlatform::HostView* view, double scale);
// location: in points from the bottom left of the window's content.
void postRightMouseDown(MacPlatform::HostView* view, MacPlatform::MacPoint location);

// The display lookup answers this error number (0: success) and count; 0 and 1 by default.
void setDisplayLookup(int32_t error, uint32_t count);
// The rate of the display's mode; 60 by default. The display has no mode while refused.
void setRefreshRate(double hertz);
void refuseDisplayMode(bool refuse);
// How many lookups were made, and the rectangle of the last.
size_t displayLookups();
MacPlatform::MacRect lastDisplayRect();

// Back to the defaults above.
void resetMetalViews();

} // namespace Veyr::MacStandIn
