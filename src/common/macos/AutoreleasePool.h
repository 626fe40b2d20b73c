// The scope in which the platform keeps the objects it hands out for the moment only: they live
// until the innermost pool of the thread drains.
#pragma once

namespace Veyr {

// Opened and drained on one thread, in nested order; draining happens on every way out of the
// scope. Never throws.
class AutoreleasePool {
public:
    AutoreleasePool() noexcept;
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* token_;
};

} // namespace Veyr
