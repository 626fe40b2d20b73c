// Per-thread pin slots and the registry version that lets a thread trust its last check.
#include "client/capi/HandlePins.h"

#include "client/capi/HandleRegistry.h"

#include <atomic>
#include <thread>

namespace Veyr {

// One per thread that ever pinned; never freed, taken over by a later thread once its thread
// ends. Only the owning thread writes it, except for the taken flag at thread start and end.
struct alignas(64) HandlePinSlot {
    std::atomic<Veyr_Headset> pinned{nullptr};
    std::atomic<bool> taken{true};
    HandlePinSlot* next = nullptr;
    // The handle this thread last found live, and the registry version it found it at.
    Veyr_Headset checkedHandle = nullptr;
    uint64_t checkedVersion = 0;
};

namespace {

std::atomic<HandlePinSlot*> slots{nullptr};
// Starts at 1, so that a fresh slot's version 0 never matches.
std::atomic<uint64_t> registryVersion{1};

HandlePinSlot* takeSlot()
{
    for (HandlePinSlot* s = slots.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            s->checkedHandle = nullptr;
            s->checkedVersion = 0;
            return s;
        }
    }
    auto* s = new HandlePinSlot;
    s->next = slots.load(std::memory_order_relaxed);
    while (!slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
}

struct ThreadSlot {
    HandlePinSlot* slot = nullptr;
    ~ThreadSlot()
    {
        if (slot)
            slot->taken.store(false, std::memory_order_release);
        // A getter called by a later exit handler of this thread takes a slot anew.
        slot = nullptr;
    }
};
thread_local ThreadSlot threadSlot;

} // namespace

void headsetRegistryChanged()
{
    registryVersion.fetch_add(1, std::memory_order_seq_cst);
}

// The pin is published before the version is read, and a removal bumps the version before it
// looks at the pins (all sequentially consistent). So either this thread reads the version
// from before the removal, and the removal then sees the pin and waits for it, or it reads a
// newer version than it checked at and checks again under the registry's lock.
HandlePin::HandlePin(Veyr_Headset handle)
{
    if (!threadSlot.slot)
        threadSlot.slot = takeSlot();
    slot_ = threadSlot.slot;
    if (!handle)
        return;
    slot_->pinned.store(handle, std::memory_order_seq_cst);
    const uint64_t version = registryVersion.load(std::memory_order_seq_cst);
    if (slot_->checkedHandle == handle && slot_->checkedVersion == version) {
        valid_ = true;
        return;
    }
    uint64_t checkedAt = 0;
    valid_ = withLiveObject<Veyr_Headset_>(handle, [&](const Veyr_Headset_*) {
        checkedAt = registryVersion.load(std::memory_order_seq_cst);
        return true;
    });
    if (valid_) {
        slot_->checkedHandle = handle;
        slot_->checkedVersion = checkedAt;
    }
}

HandlePin::~HandlePin()
{
    slot_->pinned.store(nullptr, std::memory_order_release);
}

void forgetPinsOfOtherThreads()
{
    for (HandlePinSlot* s = slots.load(std::memory_order_acquire); s; s = s->next) {
        if (s == threadSlot.slot)
            continue;
        s->pinned.store(nullptr, std::memory_order_relaxed);
        s->taken.store(false, std::memory_order_release);
    }
    headsetRegistryChanged();
}

void waitUntilUnpinned(Veyr_Headset handle)
{
    for (HandlePinSlot* s = slots.load(std::memory_order_acquire); s; s = s->next)
        while (s->pinned.load(std::memory_order_seq_cst) == handle)
            std::this_thread::yield();
}

} // namespace Veyr
