// The view that hosts a window's Metal layer: it makes the layer, keeps the layer's drawable
// size equal to its own size in backing pixels, and hands right clicks on to the window.
#pragma once

#include "common/macos/MacObject.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalViewHost.h"

#include <memory>

namespace Veyr {

// Made, used and destroyed on the main thread (the system calls it there too), apart from
// metalLayer(), which the rendering thread reads. The device must outlive the view.
class VeyrMetalView final : public MacPlatform::MetalViewCallbacks {
public:
    // An 800 × 600 view that follows its window's size, with its layer made for the device.
    // Throws the null-pointer error when the system refuses the view.
    explicit VeyrMetalView(MacPlatform::GpuDevice* device);
    ~VeyrMetalView();
    VeyrMetalView(const VeyrMetalView&) = delete;
    VeyrMetalView& operator=(const VeyrMetalView&) = delete;

    // The system's view, to be installed as a window's content view.
    MacPlatform::HostView* hostView() const { return view_.get(); }
    // Null until the system asked for the backing layer.
    MacPlatform::MetalLayer* metalLayer() const { return metalLayer_.get(); }

    MacPlatform::MetalLayer* makeBackingLayer() override;
    void viewDidChangeBackingProperties() override;
    void rightMouseDown(MacPlatform::MacEvent* event) override;
    void frameDidChange() override { updateDrawableSize(); }

    // Sets the layer's drawable size to the view's backing size; logs each real change.
    void updateDrawableSize();

private:
    MacPlatform::GpuDevice* device_;
    MacRef<MacPlatform::MetalLayer> metalLayer_;
    MacRef<MacPlatform::HostView> view_;
};

// Lets a view go on the main thread, where the system may still call it, whichever thread drops
// it: an owner's destructor, or the unwinding of a constructor that failed after the view was
// made. On the main thread itself it goes at once.
struct VeyrMetalViewDelete {
    void operator()(VeyrMetalView* view) const;
};
using VeyrMetalViewPtr = std::unique_ptr<VeyrMetalView, VeyrMetalViewDelete>;

} // namespace Veyr
