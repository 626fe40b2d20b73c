// The window server's input as window events: keys through the key table, mouse positions
// turned to a top-left origin, drops from the drag's pasteboard.
#include "platform/macos/VeyrWindowDelegate.h"

#include "common/Log.h"
#include "platform/macos/MacKeyMap.h"
#include "render/WindowBase.h"

#include <cmath>
#include <limits>
#include <utility>

namespace Veyr {

using namespace MacPlatform;

namespace {

// Truncated toward zero; a coordinate beyond the range of int (far outside any screen) is held
// at its edge rather than converted with undefined behaviour.
int32_t truncated(float value)
{
    constexpr float low = static_cast<float>(std::numeric_limits<int32_t>::min());
    constexpr float high = 2147483520.0f; // the largest float below 2^31
    if (std::isnan(value))
        return 0;
    if (value <= low)
        return std::numeric_limits<int32_t>::min();
    if (value >= high)
        return static_cast<int32_t>(high);
    return static_cast<int32_t>(value);
}

// The event's place with the origin at the top left of the content view, in points: the
// window server counts from the bottom left.
glm::ivec2 positionOf(const MacEvent& event)
{
    const MacPoint location = event.locationInWindow();
    double height = 0;
    if (MacWindow* window = event.window())
        if (MacView* content = window->contentView())
            height = content->bounds().size.height;
    return {truncated(static_cast<float>(location.x)), truncated(static_cast<float>(height - location.y))};
}

} // namespace

VeyrWindowDelegate::VeyrWindowDelegate(WindowBase* window, std::shared_ptr<std::atomic<bool>> quitRequested)
    : window_(window), quitRequested_(std::move(quitRequested))
{
}

void VeyrWindowDelegate::clearReferences() { window_ = nullptr; }

// Key messages are not passed on: a key the table does not know is swallowed.
void VeyrWindowDelegate::keyDown(MacEvent* event)
{
    if (const Optional<uint8_t> key = mapKey(event); key && window_)
        window_->handleKeyEvent(*key, KeyEventType::KeyDown);
}

void VeyrWindowDelegate::keyUp(MacEvent* event)
{
    if (const Optional<uint8_t> key = mapKey(event); key && window_)
        window_->handleKeyEvent(*key, KeyEventType::KeyUp);
}

void VeyrWindowDelegate::move(MacEvent* event)
{
    if (window_ && event)
        window_->handleMouseMove(positionOf(*event));
}

void VeyrWindowDelegate::buttonDown(MacEvent* event, MouseButton button)
{
    if (window_ && event)
        window_->handleMouseButtonDown(button, positionOf(*event));
}

void VeyrWindowDelegate::buttonUp(MacEvent* event, MouseButton button)
{
    if (window_ && event)
        window_->handleMouseButtonUp(button, positionOf(*event));
}

void VeyrWindowDelegate::mouseMoved(MacEvent* event) { move(event); }
void VeyrWindowDelegate::mouseDragged(MacEvent* event) { move(event); }
void VeyrWindowDelegate::rightMouseDragged(MacEvent* event) { move(event); }
void VeyrWindowDelegate::otherMouseDragged(MacEvent* event) { move(event); }
void VeyrWindowDelegate::mouseDown(MacEvent* event) { buttonDown(event, MouseButton::Left); }
void VeyrWindowDelegate::mouseUp(MacEvent* event) { buttonUp(event, MouseButton::Left); }
void VeyrWindowDelegate::rightMouseDown(MacEvent* event) { buttonDown(event, MouseButton::Right); }
void VeyrWindowDelegate::rightMouseUp(MacEvent* event) { buttonUp(event, MouseButton::Right); }
// Every button beyond the first two.
void VeyrWindowDelegate::otherMouseDown(MacEvent* event) { buttonDown(event, MouseButton::Middle); }
void VeyrWindowDelegate::otherMouseUp(MacEvent* event) { buttonUp(event, MouseButton::Middle); }

bool VeyrWindowDelegate::windowShouldClose(MacWindow*)
{
    Log(LogLevel::Debug) << "Received window exit signal";
    quitRequested_->store(true);
    return false;
}

uint64_t VeyrWindowDelegate::draggingEntered(MacDraggingInfo*) { return everyDragOperation; }

bool VeyrWindowDelegate::performDragOperation(MacDraggingInfo* sender)
{
    MacPasteboard* pasteboard = sender ? sender->draggingPasteboard() : nullptr;
    if (!pasteboard)
        return true;
    // Colours are accepted too, and give no event.
    const Optional<std::vector<std::string>> files = pasteboard->propertyList(PasteboardType::FileNames);
    if (!files || !window_)
        return true;
    for (const std::string& path : *files)
        window_->addDropEvent(path);
    return true;
}

} // namespace Veyr
