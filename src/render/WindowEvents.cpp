// Text forms of the input enumerations for log lines.
#include "render/WindowEvents.h"

namespace Veyr {

namespace {

std::string unnamed(const char* enumName, int32_t value)
{
    return std::string(enumName) + "(" + std::to_string(value) + ")";
}

} // namespace

std::string stringForEnumImpl(KeyEventType value)
{
    // There is no default label, so compilers that check enum switches can report an enumerator
    // added without a case.
    switch (value) {
    case KeyEventType::KeyDown:
        return "KeyEventType::KeyDown";
    case KeyEventType::KeyUp:
        return "KeyEventType::KeyUp";
    }
    // Reached when the value matches no enumerator, which the fixed underlying type allows.
    return unnamed("KeyEventType", static_cast<int32_t>(value));
}

std::string stringForEnumImpl(MouseButton value)
{
    switch (value) {
    case MouseButton::None:
        return "MouseButton::None";
    case MouseButton::Left:
        return "MouseButton::Left";
    case MouseButton::Right:
        return "MouseButton::Right";
    case MouseButton::Middle:
        return "MouseButton::Middle";
    }
    // A set of buttons lands here too: Left and Right together are 1 | 2 = 3, which matches no
    // case.
    return unnamed("MouseButton", static_cast<int32_t>(value));
}

} // namespace Veyr
