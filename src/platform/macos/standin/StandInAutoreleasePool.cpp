// The stand-in autorelease pool: nothing is handed out for the moment on Linux, so a pool only
// counts its opening and its draining, per thread and for the process.
#include "common/macos/AutoreleasePool.h"
#include "platform/macos/standin/StandInAutoreleasePool.h"

#include <atomic>
#include <cstdint>

namespace Veyr {

namespace {

std::atomic<long> opened{0};
std::atomic<long> drained{0};
thread_local int depth = 0;

} // namespace

AutoreleasePool::AutoreleasePool() noexcept : token_(reinterpret_cast<void*>(static_cast<uintptr_t>(++depth)))
{
    opened.fetch_add(1, std::memory_order_relaxed);
}

AutoreleasePool::~AutoreleasePool()
{
    (void)token_;
    --depth;
    drained.fetch_add(1, std::memory_order_relaxed);
}

namespace StandIn {

AutoreleasePoolCounts autoreleasePoolCounts()
{
    return {opened.load(std::memory_order_relaxed), drained.load(std::memory_order_relaxed)};
}

int autoreleasePoolDepth() { return depth; }

} // namespace StandIn
} // namespace Veyr
