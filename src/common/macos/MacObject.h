// The platform objects of the macOS layer: reference-counted handles of ours, each class with a
// count of its live objects, owned through CFReleaser.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace Veyr {

// One platform object. It is born holding one reference, which its maker hands to the caller;
// every retain is matched by one release, and the last release destroys it. Any thread.
class MacObject {
public:
    MacObject(const MacObject&) = delete;
    MacObject& operator=(const MacObject&) = delete;

    void retain() const noexcept { references_.fetch_add(1, std::memory_order_relaxed); }

    // Destroys the object with its last reference. The reference count is the object's only
    // owner, so the delete cannot be handed to a smart pointer.
    void release() const noexcept
    {
        // acq_rel: every use made through another reference happens before the destruction.
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    long references() const noexcept { return references_.load(std::memory_order_relaxed); }

protected:
    MacObject() = default;
    virtual ~MacObject() = default;

private:
    mutable std::atomic<long> references_{1};
};

// The live and made counts of one class of platform objects, so that a test can tell that each
// object the macOS layer made was released exactly once (a second release is a use after free,
// which the sanitizers report).
template <class T>
class CountedMacObject : public MacObject {
public:
    static long liveCount() noexcept { return counts().live.load(std::memory_order_acquire); }
    static long madeCount() noexcept { return counts().made.load(std::memory_order_acquire); }

protected:
    CountedMacObject() noexcept
    {
        counts().made.fetch_add(1, std::memory_order_acq_rel);
        counts().live.fetch_add(1, std::memory_order_acq_rel);
    }
    ~CountedMacObject() override { counts().live.fetch_sub(1, std::memory_order_acq_rel); }

private:
    struct Counts {
        std::atomic<long> live{0};
        std::atomic<long> made{0};
    };
    static Counts& counts() noexcept
    {
        static Counts c;
        return c;
    }
};

// The deleter of owning pointers to platform objects: releases the one reference the pointer
// holds.
struct CFReleaser {
    void operator()(const MacObject* object) const noexcept
    {
        if (object)
            object->release();
    }
};

template <class T>
using MacRef = std::unique_ptr<T, CFReleaser>;

// Takes over the reference a maker returned (an object fresh from makeMacObject, or from an
// interface operation that makes one).
template <class T>
MacRef<T> adoptMacObject(T* object) noexcept
{
    return MacRef<T>(object);
}

// A reference of the caller's own on an object it only borrows.
template <class T>
MacRef<T> retainMacObject(T* object) noexcept
{
    if (object)
        object->retain();
    return MacRef<T>(object);
}

// Makes an object holding one reference, owned by the returned pointer.
template <class T, class... Args>
MacRef<T> makeMacObject(Args&&... args)
{
    return MacRef<T>(std::make_unique<T>(std::forward<Args>(args)...).release());
}

} // namespace Veyr
