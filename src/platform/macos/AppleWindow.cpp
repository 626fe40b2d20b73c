// Making, measuring and closing a window of the window server, all on the main thread.
#include "platform/macos/AppleWindow.h"

#include "common/NotNull.h"
#include "common/macos/GuiThread.h"
#include "common/macos/MacText.h"
#include "render/WindowCreateParams.h"

#include <cmath>
#include <utility>

namespace Veyr {

using namespace MacPlatform;

namespace {

// Screen frames and view bounds are whole points in practice; a fraction is dropped.
int32_t truncatedPoints(double value) { return static_cast<int32_t>(std::trunc(value)); }

} // namespace

AppleWindow::AppleWindow(const WindowCreateParams& params)
    : quitRequested_(std::make_shared<std::atomic<bool>>(false))
{
    runOnGuiThread(
        [&] {
            MacRect content;
            uint64_t style = 0;
            if (params.screen) {
                const MacRect frame = params.screen->frame();
                content.size = {static_cast<double>(truncatedPoints(frame.size.width)),
                                static_cast<double>(truncatedPoints(frame.size.height))};
            } else {
                content.size = {static_cast<double>(params.size.x), static_cast<double>(params.size.y)};
                style = WindowStyle::titled | WindowStyle::closable | WindowStyle::miniaturizable |
                        WindowStyle::resizable;
            }
            NotNull<MacRef<MacWindow>> window(adoptMacObject(
                WindowSystem::makeWindow(content, style, bufferedBacking, true, params.screen)));
            // This object releases the window; the window server must not release it on close too.
            window->setReleasedWhenClosed(false);
            window->setLevel(normalWindowLevel);
            const MacRef<MacText> title = adoptMacObject(Text::fromUtf8(params.title.text().c_str()));
            window->setTitle(title.get());
            window->setOpaque(true);
            if (params.screen)
                window->setLevel(statusWindowLevel); // above ordinary windows and the menu bar
            NotNull<MacRef<VeyrWindowDelegate>> delegate(makeMacObject<VeyrWindowDelegate>(this, quitRequested_));
            window->setDelegate(delegate.get().get());
            // Keys and clicks the content view leaves alone travel on to the delegate.
            window->setNextResponder(delegate.get().get());
            window->makeKeyAndOrderFront(WindowSystem::applicationDelegate());
            window_ = std::move(window).release();
            delegate_ = std::move(delegate).release();
        },
        true);
}

AppleWindow::~AppleWindow()
{
    runOnGuiThread(
        [this] {
            if (window_) {
                window_->setDelegate(nullptr);
                window_->close();
                window_.reset();
            }
            // From here a message still on its way reaches a delegate that forgot this window.
            if (delegate_) {
                delegate_->clearReferences();
                delegate_.reset();
            }
        },
        true);
}

glm::ivec2 AppleWindow::contentSize() const
{
    glm::ivec2 size{0, 0};
    runOnGuiThread(
        [&] {
            MacRect bounds;
            if (MacView* content = window_->contentView())
                bounds = content->bounds();
            size = {truncatedPoints(bounds.size.width), truncatedPoints(bounds.size.height)};
        },
        true);
    return size;
}

void* AppleWindow::nativeHandleApple() { return WindowSystem::nativeWindow(window_.get()); }

void AppleWindow::enableDragAndDrop()
{
    runOnGuiThread([this] { window_->registerForDraggedTypes({PasteboardType::Color, PasteboardType::FileNames}); },
                   true);
}

void AppleWindow::enableMouseInput()
{
    runOnGuiThread([this] { window_->setAcceptsMouseMovedEvents(true); }, true);
}

} // namespace Veyr
