// A window of the macOS window server, shown as soon as it is made; its input reaches the queue
// through a VeyrWindowDelegate.
#pragma once

#include "platform/macos/VeyrWindowDelegate.h"
#include "platform/macos/WindowSystem.h"
#include "render/WindowBase.h"

#include <atomic>
#include <memory>

namespace Veyr {

struct WindowCreateParams;

// Owned by a backend. Every call on the window server runs on the main thread while the caller
// waits, so no method but quitRequested and nativeHandleApple may be called from a thread the
// main thread waits for. Failures inside that work end the process; the constructor throws
// when the work cannot be handed to the main thread at all.
class AppleWindow : public WindowBase {
public:
    // With params.screen: a borderless window covering that screen at the status level;
    // without: a titled window of params.size points. The position is not used.
    explicit AppleWindow(const WindowCreateParams& params);
    // Detaches the delegate and closes the window on the main thread; terminates the process
    // when that cannot be done, since destruction cannot fail.
    ~AppleWindow() override;

    // In points, not backing pixels.
    glm::ivec2 contentSize() const override;
    // The window server's own window object, as the application knows it.
    void* nativeHandleApple() override;
    bool quitRequested() const override { return quitRequested_->load(); }
    void enableDragAndDrop() override;
    void enableMouseInput() override;

private:
    MacRef<MacPlatform::MacWindow> window_;
    MacRef<VeyrWindowDelegate> delegate_;
    // Set by the delegate on the main thread, read anywhere.
    std::shared_ptr<std::atomic<bool>> quitRequested_;
};

} // namespace Veyr
