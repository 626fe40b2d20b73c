// Filtering and queueing of a window's input.
#include "render/WindowBase.h"

#include "common/Log.h"

namespace Veyr {

// The test and the store are separate steps, so the hook runs once only if requests come from a
// single thread.
void WindowBase::requestDragAndDrop()
{
    if (dragAndDropRequested.load(std::memory_order_acquire))
        return;
    // The flag follows the hook, so that no drop is let through before the window accepts them.
    enableDragAndDrop();
    dragAndDropRequested.store(true, std::memory_order_release);
}

void WindowBase::requestMouseInput()
{
    if (mouseInputRequested.load(std::memory_order_acquire))
        return;
    // If the hook throws, the flag stays unset and the next request runs it again.
    enableMouseInput();
    mouseInputRequested.store(true, std::memory_order_release);
}

void WindowBase::requestKeyboardInput(const std::vector<uint8_t>& keys)
{
    auto requested = requestedKeys.lock();
    // The set absorbs keys requested twice, and an empty list changes nothing.
    requested->insert(keys.begin(), keys.end());
}

std::vector<WindowEventPtr> WindowBase::getAndClearEvents()
{
    std::vector<WindowEventPtr> taken;
    auto queue = events.lock();
    // Swapping keeps the lock short and leaves the event thread an empty queue to fill.
    taken.swap(*queue);
    return taken;
}

bool WindowBase::handleKeyEvent(uint8_t key, KeyEventType type)
{
    {
        // Released before the queue's lock is taken: the two are never held together.
        auto requested = requestedKeys.lock();
        // False tells the caller that nobody asked for this key and nothing was queued.
        if (requested->count(key) == 0)
            return false;
    }
    if (type == KeyEventType::KeyDown)
        handleEvent(WindowEventPtr(std::make_unique<WindowEventKeyDown>(key)));
    else
        handleEvent(WindowEventPtr(std::make_unique<WindowEventKeyUp>(key)));
    return true;
}

void WindowBase::handleMouseMove(glm::ivec2 position)
{
    // Recorded even while mouse input is not requested, so that a later button event without a
    // position has a current one.
    lastMousePosition = position;
    if (mouseInputRequested.load(std::memory_order_acquire))
        handleEvent(WindowEventPtr(std::make_unique<WindowEventMouseMove>(position)));
}

glm::ivec2 WindowBase::positionFor(const Optional<glm::ivec2>& position)
{
    // After a move to (10, 20), a button event without a position reports (10, 20); one that
    // brings its own position replaces the stored one.
    if (position)
        lastMousePosition = *position;
    return lastMousePosition;
}

void WindowBase::handleMouseButtonDown(MouseButton button, Optional<glm::ivec2> position)
{
    // Resolved before the flag is tested, because positionFor also updates the remembered
    // position.
    const glm::ivec2 at = positionFor(position);
    if (mouseInputRequested.load(std::memory_order_acquire))
        handleEvent(WindowEventPtr(std::make_unique<WindowEventMouseButtonDown>(at, button)));
}

void WindowBase::handleMouseButtonUp(MouseButton button, Optional<glm::ivec2> position)
{
    const glm::ivec2 at = positionFor(position);
    if (mouseInputRequested.load(std::memory_order_acquire))
        handleEvent(WindowEventPtr(std::make_unique<WindowEventMouseButtonUp>(at, button)));
}

void WindowBase::addDropEvent(std::string path)
{
    if (path.empty()) {
        Log(LogLevel::Warning) << "File drop with empty path";
        return;
    }
    // Acquire pairs with the release store in requestDragAndDrop, so the hook's work is visible
    // here.
    if (!dragAndDropRequested.load(std::memory_order_acquire)) {
        Log(LogLevel::Warning) << "Ignoring dropped file because addDropEvent() not called: " << path;
        return;
    }
    handleEvent(WindowEventPtr(std::make_unique<WindowEventDragAndDrop>(std::move(path))));
}

void WindowBase::handleEvent(WindowEventPtr event)
{
    {
        auto queue = events.lock();
        // With 256 events waiting, the new one is dropped and the older ones stay, in order.
        // Collecting the events makes room again.
        if (queue->size() < maxQueuedEvents) {
            queue->push_back(std::move(event));
            return;
        }
    }
    // Logged with no lock held; the dropped event goes when this returns.
    Log(LogLevel::Warning) << "Full queue, skippin event";
}

} // namespace Veyr
