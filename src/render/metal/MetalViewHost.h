// The system side of the view that hosts a Metal layer: the view under our view logic, the layer
// it draws through, and the window facts the logic asks for. Every call is made on the main
// thread, except the layer's nextDrawable, which the rendering thread makes.
#pragma once

#include "common/macos/MacObject.h"
#include "platform/macos/WindowSystem.h"
#include "render/metal/GpuObjects.h"

#include <cstdint>

namespace Veyr::MacPlatform {

// The layer of a Metal view: the drawables a window's frames are drawn into.
class MetalLayer : public CountedMacObject<MetalLayer> {
public:
    virtual void setOpaque(bool opaque) = 0;
    // Not retained: the layer's maker keeps the device alive.
    virtual void setDevice(GpuDevice* device) = 0;
    virtual void setContentsScale(double scale) = 0;
    // In backing pixels.
    virtual MacSize drawableSize() const = 0;
    virtual void setDrawableSize(MacSize size) = 0;
    // The next free drawable, holding one reference for the caller; blocks until one is free.
    // Null when none comes.
    virtual GpuDrawable* nextDrawable() = 0;
};

// What the system calls on a view of ours: the overridden methods of the view, and the
// frame-change notification it observes.
class MetalViewCallbacks {
public:
    // A new layer holding one reference for the caller.
    virtual MetalLayer* makeBackingLayer() = 0;
    virtual void viewDidChangeBackingProperties() = 0;
    virtual void rightMouseDown(MacEvent* event) = 0;
    virtual void frameDidChange() = 0;

protected:
    ~MetalViewCallbacks() = default;
};

// The system's view under our view logic. Also the window's content view once installed.
class HostView : public MacView {
public:
    virtual void setAutoresizingMask(uint64_t mask) = 0;
    // With true the view asks its callbacks for its backing layer.
    virtual void setWantsLayer(bool wants) = 0;
    // The callbacks hear of every change of the view's frame from here on.
    virtual void observeFrameChanges() = 0;
    // Detaches the callbacks: the view calls nothing of ours any more.
    virtual void clearCallbacks() = 0;
    virtual MacSize convertSizeToBacking(MacSize size) const = 0;
    // Of the window the view is in: its backing scale (1 without a window), its delegate
    // (borrowed, null when none) and the frame of its screen (empty when none).
    virtual double windowBackingScaleFactor() const = 0;
    virtual WindowResponder* windowDelegate() const = 0;
    virtual Optional<MacRect> windowScreenFrame() const = 0;
};

// Autoresizing bits: the view follows its superview's width and height.
namespace ViewAutoresizing {
constexpr uint64_t widthSizable = 1u << 1;
constexpr uint64_t heightSizable = 1u << 4;
} // namespace ViewAutoresizing

namespace MetalLayers {

// A new layer holding one reference for the caller; null when the system refuses it.
MetalLayer* makeLayer();

} // namespace MetalLayers

namespace MetalViews {

// A new view of the frame, holding one reference for the caller, that calls the callbacks until
// clearCallbacks; null when the system refuses it.
HostView* makeView(MacRect frame, MetalViewCallbacks& callbacks);

// The window shows the view as its content, holding a reference of its own.
void setContentView(MacWindow* window, HostView* view);

} // namespace MetalViews

// One mode of a display.
class MacDisplayMode : public CountedMacObject<MacDisplayMode> {
public:
    // In hertz; 0 when the display does not say.
    virtual double refreshRate() const = 0;
};

namespace Displays {

// The displays that the rectangle (in global points) touches, at most maxDisplays of them into
// displays, their number into count. 0 on success, else the system's error number.
int32_t displaysWithRect(MacRect rect, uint32_t maxDisplays, uint32_t* displays, uint32_t* count);

// The display's current mode, holding one reference for the caller; null when it has none.
MacDisplayMode* copyDisplayMode(uint32_t display);

} // namespace Displays

} // namespace Veyr::MacPlatform
