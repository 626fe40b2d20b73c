// The Metal view's layer, its drawable size and the right clicks it passes on.
#include "render/metal/VeyrMetalView.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/macos/GuiThread.h"

#include <cstdio>

namespace Veyr {

using namespace MacPlatform;

namespace {

const MacRect kInitialFrame{{0, 0}, {800, 600}};

} // namespace

VeyrMetalView::VeyrMetalView(GpuDevice* device) : device_(device)
{
    // The device is set before the layer is asked for: making the layer reads it.
    view_ = adoptMacObject(MetalViews::makeView(kInitialFrame, *this));
    if (!view_)
        throwNullErr("VeyrMetalView");
    view_->setAutoresizingMask(ViewAutoresizing::widthSizable | ViewAutoresizing::heightSizable);
    view_->setWantsLayer(true);
    view_->observeFrameChanges();
}

void VeyrMetalViewDelete::operator()(VeyrMetalView* view) const
{
    runOnGuiThread([view] { delete view; }, true);
}

VeyrMetalView::~VeyrMetalView()
{
    // The window may keep the system's view; it must call nothing of ours once we are gone.
    view_->clearCallbacks();
}

MetalLayer* VeyrMetalView::makeBackingLayer()
{
    MacRef<MetalLayer> layer = adoptMacObject(MetalLayers::makeLayer());
    if (!layer)
        return nullptr;
    layer->setOpaque(true);
    layer->setDevice(device_);
    layer->setContentsScale(view_ ? view_->windowBackingScaleFactor() : 1.0);
    metalLayer_ = retainMacObject(layer.get());
    return layer.release();
}

void VeyrMetalView::viewDidChangeBackingProperties()
{
    if (metalLayer_)
        metalLayer_->setContentsScale(view_->windowBackingScaleFactor());
    updateDrawableSize();
}

void VeyrMetalView::rightMouseDown(MacEvent* event)
{
    if (WindowResponder* delegate = view_->windowDelegate())
        delegate->rightMouseDown(event);
}

void VeyrMetalView::updateDrawableSize()
{
    if (!metalLayer_)
        return;
    const MacSize size = view_->convertSizeToBacking(view_->bounds().size);
    const MacSize current = metalLayer_->drawableSize();
    if (current.width == size.width && current.height == size.height)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "%f %f", size.width, size.height);
    Log(LogLevel::Debug) << "Metal view " << static_cast<const void*>(this) << " resize: " << text;
    metalLayer_->setDrawableSize(size);
}

} // namespace Veyr
