// The view system under the Metal view in miniature: views that record what they are told and
// call the view logic back on the main loop, layers that hand out drawables of their drawable
// size, and one display whose lookup and rate the tests set.
#include "platform/macos/standin/MetalViewControls.h"
#include "render/metal/MetalViewHost.h"

#include "common/macos/GuiThread.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/WindowSystemControls.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace Veyr {

using namespace MacPlatform;

namespace {

// Guards the plain settings below and the record, size and scale of every layer and view. It is
// not recursive, so callbacks into the view logic run with it released: one that asked the view
// for its bounds or scale would otherwise deadlock.
std::mutex mutex;
bool refusingViews = false;
// clearCallbacks calls made off the main loop since the last reset.
std::atomic<size_t> clearsOffMainLoop{0};
// One-shot: the refused nextDrawable call clears it, while refusingViews and refusingMode hold
// until they are set back or reset.
bool refusingDrawable = false;
// Any value but 0 makes displaysWithRect return it at once, with the caller's count and displays
// left untouched.
int32_t lookupError = 0;
uint32_t lookupCount = 1;
double refreshHertz = 60;
bool refusingMode = false;
size_t lookups = 0;
MacRect lastRect;

class StandInLayer final : public MetalLayer {
public:
    // Setters that only record go through change, which holds the lock for them.
    void setOpaque(bool opaque) override { change([&](auto& r) { r.opaque = opaque; }); }
    void setDevice(GpuDevice* device) override { change([&](auto& r) { r.device = device; }); }
    void setContentsScale(double scale) override { change([&](auto& r) { r.contentsScale = scale; }); }
    MacSize drawableSize() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return size_;
    }
    void setDrawableSize(MacSize size) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_ = size;
        // Each call is appended, even one that repeats the current size, so the record shows
        // redundant changes too.
        record_.drawableSizes.push_back(size);
    }
    // Takes the device and size in one locked step, then makes the drawable with the lock
    // released. A refused call returns null and is not counted as handed out. The casts drop
    // fractions, so a size of 300.5 by 200 gives a 300 by 200 texture. The reference passes to the
    // caller.
    GpuDrawable* nextDrawable() override
    {
        GpuDevice* device = nullptr;
        MacSize size;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (refusingDrawable) {
                refusingDrawable = false;
                return nullptr;
            }
            ++record_.drawablesHandedOut;
            device = record_.device;
            size = size_;
        }
        return MacStandIn::makeDrawable(device, describeFlatTexture(GpuPixelFormat::BGRA8Unorm,
                                                                    static_cast<uint32_t>(size.width),
                                                                    static_cast<uint32_t>(size.height), false))
            .release();
    }
    MacStandIn::LayerRecord record() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return record_;
    }

private:
    // f runs under the lock, so it must not call record, drawableSize or anything else that takes
    // it.
    template <class F>
    void change(F f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        f(record_);
    }

    MacSize size_;
    MacStandIn::LayerRecord record_;
};

class ViewEvent final : public MacEvent {
public:
    ViewEvent(MacPoint location, MacWindow* window) : location_(location), window_(window) {}
    uint16_t keyCode() const override { return 0; }
    MacPoint locationInWindow() const override { return location_; }
    MacWindow* window() const override { return window_; }

private:
    MacPoint location_;
    // Borrowed: the event does not keep its window alive.
    MacWindow* window_;
};

class StandInHostView final : public HostView {
public:
    // The callbacks are borrowed, so they must outlive the view or be detached through
    // clearCallbacks first.
    StandInHostView(MacRect frame, MetalViewCallbacks& callbacks) : callbacks_(&callbacks) { record_.frame = frame; }

    // The frame's size at a zero origin: a 300 by 200 frame at (10, 20) has bounds of 300 by 200
    // at (0, 0).
    MacRect bounds() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return {{0, 0}, record_.frame.size};
    }
    void setAutoresizingMask(uint64_t mask) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        record_.autoresizingMask = mask;
    }
    void setWantsLayer(bool wants) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            record_.wantsLayer = wants;
        }
        // Outside the lock, as makeBackingLayer is the view logic's code. The view takes over the
        // reference it returns. Passing false only changes the record and keeps a layer already
        // made.
        if (wants && callbacks_)
            layer_ = adoptMacObject(callbacks_->makeBackingLayer());
    }
    void observeFrameChanges() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        record_.observingFrame = true;
    }
    // Once this has run, resizes, scale changes and clicks still update the record where they have
    // something to record, but reach no one.
    void clearCallbacks() override
    {
        if (std::this_thread::get_id() != MacStandIn::mainLoopThread())
            ++clearsOffMainLoop;
        callbacks_ = nullptr;
    }
    MacSize convertSizeToBacking(MacSize size) const override
    {
        // The scale is read through the locking getter, so no lock is held here. At scale 2, 100
        // by 50 points become 200 by 100 pixels.
        const double scale = windowBackingScaleFactor();
        return {size.width * scale, size.height * scale};
    }
    double windowBackingScaleFactor() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Without a window the answer is 1, even if changeScale has stored another value.
        return record_.window ? scale_ : 1.0;
    }
    WindowResponder* windowDelegate() const override
    {
        MacWindow* window = record().window;
        return window ? MacStandIn::windowRecord(window).delegate : nullptr;
    }
    Optional<MacRect> windowScreenFrame() const override
    {
        MacWindow* window = record().window;
        MacScreen* screen = window ? MacStandIn::windowRecord(window).screen : nullptr;
        if (screen == nullptr)
            return {};
        return screen->frame();
    }

    // The window sizes its content view to its content, which the view hears as a frame change.
    void install(MacWindow* window)
    {
        const MacStandIn::WindowRecord r = MacStandIn::windowRecord(window);
        {
            std::lock_guard<std::mutex> lock(mutex);
            record_.window = window;
            // Pixels per point from the window's widths: 1600 backing pixels over 800 points give
            // 2. An empty content rect would divide by zero, so it counts as 1.
            scale_ = r.contentRect.size.width > 0 ? r.backingWidth / r.contentRect.size.width : 1.0;
        }
        // Last, and outside the lock: frameDidChange must already find the new window and scale,
        // and resize takes the lock itself.
        resize(r.contentRect.size);
    }
    void resize(MacSize points)
    {
        bool observing = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            record_.frame.size = points;
            // Copied under the lock so that the callback can run after it is released. A resize to
            // the same size is reported as well.
            observing = record_.observingFrame;
        }
        if (observing && callbacks_)
            callbacks_->frameDidChange();
    }
    void changeScale(double scale)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            scale_ = scale;
        }
        // Unlike a frame change, this is reported whether or not the view observes its frame.
        if (callbacks_)
            callbacks_->viewDidChangeBackingProperties();
    }
    void rightClick(MacPoint location)
    {
        // The event is held only for the length of the call; a receiver that needs it longer must
        // retain it.
        const MacRef<MacEvent> event = makeMacObject<ViewEvent>(location, record().window);
        if (callbacks_)
            callbacks_->rightMouseDown(event.get());
    }
    MacStandIn::ViewRecord record() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return record_;
    }

private:
    MetalViewCallbacks* callbacks_; // main loop only
    MacRef<MetalLayer> layer_;
    MacStandIn::ViewRecord record_;
    double scale_ = 1.0;
};

// Windows do not know of content views in the window stand-in; the views installed in them are
// kept here, one reference each, until the next reset.
std::vector<MacRef<HostView>> installedViews;

class StandInDisplayMode final : public MacDisplayMode {
public:
    explicit StandInDisplayMode(double hertz) : hertz_(hertz) {}
    double refreshRate() const override { return hertz_; }

private:
    double hertz_;
};

// An unchecked cast, valid only for views that makeView returned.
StandInHostView& standIn(HostView* view) { return *static_cast<StandInHostView*>(view); }

} // namespace

namespace MacPlatform {

MetalLayer* MetalLayers::makeLayer() { return makeMacObject<StandInLayer>().release(); }

HostView* MetalViews::makeView(MacRect frame, MetalViewCallbacks& callbacks)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (refusingViews)
            return nullptr;
    }
    return makeMacObject<StandInHostView>(frame, callbacks).release();
}

// Runs install on the calling thread, and with it any frameDidChange, so it belongs on the main
// loop. The shared lock is taken only afterwards, since install needs it too.
void MetalViews::setContentView(MacWindow* window, HostView* view)
{
    standIn(view).install(window);
    MacRef<HostView> kept = retainMacObject(view);
    std::lock_guard<std::mutex> lock(mutex);
    installedViews.push_back(std::move(kept));
}

int32_t Displays::displaysWithRect(MacRect rect, uint32_t maxDisplays, uint32_t* displays, uint32_t* count)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++lookups;
    lastRect = rect;
    if (lookupError != 0)
        return lookupError;
    *count = std::min(lookupCount, maxDisplays);
    // With no room or no display, the array is not touched and may be null.
    if (*count > 0)
        displays[0] = 1;
    return 0;
}

MacDisplayMode* Displays::copyDisplayMode(uint32_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (refusingMode)
        return nullptr;
    // The mode keeps the rate it was made with; a later setRefreshRate shows only in modes copied
    // after it.
    return makeMacObject<StandInDisplayMode>(refreshHertz).release();
}

} // namespace MacPlatform

namespace MacStandIn {

ViewRecord viewRecord(const HostView* view) { return static_cast<const StandInHostView*>(view)->record(); }

size_t callbacksClearedOffMainLoop() { return clearsOffMainLoop.load(); }

HostView* contentViewOf(const MacWindow* window)
{
    std::vector<HostView*> views;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const MacRef<HostView>& view : installedViews)
            views.push_back(view.get());
    }
    // A view's record takes the same lock. The views stay installed until the next reset.
    for (auto it = views.rbegin(); it != views.rend(); ++it) {
        if (standIn(*it).record().window == window)
            return *it;
    }
    return nullptr;
}
LayerRecord layerRecord(const MetalLayer* layer) { return static_cast<const StandInLayer*>(layer)->record(); }

void refuseViews(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex);
    refusingViews = refuse;
}

void refuseNextDrawable()
{
    std::lock_guard<std::mutex> lock(mutex);
    refusingDrawable = true;
}

void resizeView(HostView* view, MacSize points)
{
    // Sent to the GUI thread because the view's callbacks belong to it. The block refers to this
    // call's own arguments, so it must finish before the call returns.
    runOnGuiThread([&] { standIn(view).resize(points); }, true);
}

void changeBackingScale(HostView* view, double scale)
{
    runOnGuiThread([&] { standIn(view).changeScale(scale); }, true);
}

void postRightMouseDown(HostView* view, MacPoint location)
{
    runOnGuiThread([&] { standIn(view).rightClick(location); }, true);
}

void setDisplayLookup(int32_t error, uint32_t count)
{
    std::lock_guard<std::mutex> lock(mutex);
    lookupError = error;
    lookupCount = count;
}

void setRefreshRate(double hertz)
{
    std::lock_guard<std::mutex> lock(mutex);
    refreshHertz = hertz;
}

void refuseDisplayMode(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex);
    refusingMode = refuse;
}

size_t displayLookups()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lookups;
}

MacRect lastDisplayRect()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastRect;
}

void resetMetalViews()
{
    // Declared outside the locked block so that the views are released after the lock is: a
    // destructor that reached a locking method would otherwise deadlock.
    std::vector<MacRef<HostView>> views;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refusingViews = false;
        clearsOffMainLoop = 0;
        refusingDrawable = false;
        lookupError = 0;
        lookupCount = 1;
        refreshHertz = 60;
        refusingMode = false;
        lookups = 0;
        lastRect = {};
        views.swap(installedViews);
    }
}

} // namespace MacStandIn

} // namespace Veyr
