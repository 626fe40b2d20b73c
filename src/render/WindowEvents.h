// The input a window hands to its user: the key and mouse-button enumerations and the event
// objects that WindowBase queues for collection.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/NotNull.h"
#include "render/GlmLayout.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Veyr {

enum class KeyEventType : int32_t { KeyDown = 0, KeyUp = 1 };

// Single bits, so that a set of pressed buttons fits in one value; 3 is not a button.
enum class MouseButton : int32_t { None = 0, Left = 1, Right = 2, Middle = 4 };

// "KeyEventType::KeyDown", "MouseButton::Left"; a value without a name as "MouseButton(3)".
VEYR_EXPORT std::string stringForEnumImpl(KeyEventType value);
VEYR_EXPORT std::string stringForEnumImpl(MouseButton value);

// The consumer tells the kinds apart by their dynamic type.
class VEYR_EXPORT WindowEvent {
public:
    virtual ~WindowEvent() = default;
};

// Only the two subclasses are ever made.
class VEYR_EXPORT WindowEventKey : public WindowEvent {
public:
    uint8_t key;

protected:
    explicit WindowEventKey(uint8_t code) : key(code) {}
};

class VEYR_EXPORT WindowEventKeyDown : public WindowEventKey {
public:
    explicit WindowEventKeyDown(uint8_t code) : WindowEventKey(code) {}
};

class VEYR_EXPORT WindowEventKeyUp : public WindowEventKey {
public:
    explicit WindowEventKeyUp(uint8_t code) : WindowEventKey(code) {}
};

class VEYR_EXPORT WindowEventMouseMove : public WindowEvent {
public:
    explicit WindowEventMouseMove(glm::ivec2 at) : position(at) {}
    glm::ivec2 position; // window pixels
};

class VEYR_EXPORT WindowEventMouseButtonDown : public WindowEvent {
public:
    WindowEventMouseButtonDown(glm::ivec2 at, MouseButton which) : position(at), button(which) {}
    glm::ivec2 position;
    MouseButton button;
};

class VEYR_EXPORT WindowEventMouseButtonUp : public WindowEvent {
public:
    WindowEventMouseButtonUp(glm::ivec2 at, MouseButton which) : position(at), button(which) {}
    glm::ivec2 position;
    MouseButton button;
};

class VEYR_EXPORT WindowEventDragAndDrop : public WindowEvent {
public:
    explicit WindowEventDragAndDrop(std::string path) : filePath(std::move(path)) {}
    std::string filePath;
};

// An event on its way from the platform window to the user: owned, and never null.
using WindowEventPtr = NotNull<std::unique_ptr<WindowEvent>>;

} // namespace Veyr
