// Opaque handles for stand-in objects, as the frameworks give the application pointers to their
// own objects: a handle names one object while it lives, and is never that object's address.
#pragma once

#include "common/macos/MacObject.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace Veyr::MacStandIn {

// One table per kind of object. Any thread. An object leaves the table when it is destroyed,
// so a stale handle names nothing.
template <class T>
class HandleTable {
public:
    // tag tells the tables' handles apart, so that a handle of one kind names nothing in another.
    explicit HandleTable(uint64_t tag) : tag_(tag) {}

    // The object's handle, given on the first ask; null for null.
    void* handleOf(const T* object)
    {
        if (!object)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(object);
        if (found != handles_.end())
            return found->second;
        // Odd values: no object's address, whatever the allocator does.
        void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>((tag_ << 40) | (++serial_ << 1) | 1));
        handles_.emplace(object, handle);
        objects_.emplace(handle, const_cast<T*>(object));
        return handle;
    }

    // A reference for the caller on the object the handle names; null for null and for a
    // handle that names no live object of this table. As with the system's own objects, the
    // caller keeps the object alive while it hands the handle over.
    MacRef<T> adopt(const void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = objects_.find(handle);
        // Retained under the lock: the object cannot leave the table while it is being found.
        return found == objects_.end() ? MacRef<T>() : retainMacObject(found->second);
    }

    // The object the handle names, borrowed; null as for adopt.
    T* find(const void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = objects_.find(handle);
        return found == objects_.end() ? nullptr : found->second;
    }

    // Called by the object's destructor.
    void forget(const T* object)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handles_.find(object);
        if (found == handles_.end())
            return;
        objects_.erase(found->second);
        handles_.erase(found);
    }

private:
    const uint64_t tag_;
    std::mutex mutex_;
    uint64_t serial_ = 0;
    std::unordered_map<const T*, void*> handles_;
    std::unordered_map<const void*, T*> objects_;
};

} // namespace Veyr::MacStandIn
