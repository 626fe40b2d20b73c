// A value made at its first use and never freed, without the guard of a function-local static,
// for the values a forked child may need before anything else.
#pragma once

#include "common/CxxStandard.h"

#include <atomic>

namespace Veyr {

// Declared as a function-local static (`static MadeOnce<std::string> cached;`), it is set up
// before any code runs and takes no guard: a process forked while another thread is making the
// value gets the whole value or none, and then makes its own. A guard would instead be left
// "being made" in the child, by a thread the child does not have, and the child's first use
// would wait for it for good. Two threads' first uses may each make a value; the first one
// published is kept and the other freed, so the value must be one that any thread may make
// alike (a text read from the system, a memo), never one whose making does something once.
// Any thread; never destroyed, so it stays usable while the process exits.
template <class T>
class MadeOnce {
public:
    constexpr MadeOnce() = default;
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // The value, made by make() (returning a T) when none is yet; a make() that throws leaves
    // none, so the next use tries again.
    template <class Make>
    T& get(Make make)
    {
        if (T* value = value_.load(std::memory_order_acquire))
            return *value;
        return publish(new T(make()));
    }

private:
    T& publish(T* made)
    {
        T* kept = nullptr;
        if (value_.compare_exchange_strong(kept, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return *made;
        delete made;
        return *kept;
    }

    std::atomic<T*> value_{nullptr};
};

} // namespace Veyr
