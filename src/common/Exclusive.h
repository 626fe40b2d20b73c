// State shared between threads lives in an Exclusive: the value is reached only through an
// ExclusiveLock, which holds its mutex and throws when used without it.
#pragma once

#include "common/CxxStandard.h"

#include "common/ThrowStream.h"

#include <mutex>
#include <new>
#include <typeinfo>
#include <utility>

namespace Veyr {

template <class T, class Mutex = std::mutex>
class Exclusive;

template <class E, class Lock = std::unique_lock<typename E::MutexType>>
class ExclusiveLock {
public:
    using ValueType = typename E::ValueType;

    explicit ExclusiveLock(E& exclusive) : lock_(exclusive.mutex_), value_(&exclusive.value_) {}
    ExclusiveLock(ExclusiveLock&&) noexcept = default;
    ExclusiveLock& operator=(ExclusiveLock&&) noexcept = default;

    ValueType* operator->() const
    {
        throwIfNotLocked();
        return value_;
    }
    ValueType& operator*() const
    {
        throwIfNotLocked();
        return *value_;
    }

    // For condition-variable waits, which release and retake the mutex.
    Lock& uniqueLock() { return lock_; }

    void throwIfNotLocked() const
    {
        if (!lock_.owns_lock())
            Details::ThrowStream("Exclusive<") << typeid(ValueType).name() << "> accessed while unlocked";
    }

private:
    Lock lock_;
    ValueType* value_;
};

template <class T, class Mutex>
class Exclusive {
public:
    using ValueType = T;
    using MutexType = Mutex;
    using LockType = ExclusiveLock<Exclusive>;

    template <class... Args>
    explicit Exclusive(Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

    LockType lock() { return LockType(*this); }

    // In a forked child alone, when a thread the child does not have held the lock at the fork:
    // the lock made anew, free. The value is left as that thread left it.
    void renewMutexInChild() { new (&mutex_) Mutex; }

private:
    template <class E, class L>
    friend class ExclusiveLock;

    Mutex mutex_;
    T value_;
};

} // namespace Veyr
