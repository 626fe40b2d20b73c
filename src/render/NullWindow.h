// A window with no native window behind it, for backends that present nowhere or scan out
// through DRM themselves.
#pragma once

#include "render/WindowBase.h"

namespace Veyr {

struct WindowCreateParams;

// Nothing feeds it input, but requests and collection work (the queue stays empty).
class NullWindow : public WindowBase {
public:
    // Only the size is used.
    explicit NullWindow(const WindowCreateParams& params);

    glm::ivec2 contentSize() const override { return size_; }
    bool quitRequested() const override { return false; }

private:
    glm::ivec2 size_;
};

} // namespace Veyr
