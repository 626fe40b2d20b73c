// Replaces the global operator new of a test binary with one that counts the calls and keeps
// the largest request of the threads that ask for it. Include it only in a file listed with
// OWN_PROGRAM, so that no other file's tests run with it. Under clang's ThreadSanitizer, whose
// runtime is linked into the program with an operator new of its own, the runtime's allocation
// hook counts instead (it sees malloc as well, which only makes a check of "none" stricter).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace VeyrTest {

// Only a thread that sets this counts: the configuration store and the log may allocate on
// threads of their own at any moment.
inline thread_local bool countingNew = false;
inline std::atomic<uint64_t> newCalls{0};
inline std::atomic<size_t> largestNew{0};

} // namespace VeyrTest

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEYR_TEST_COUNT_THROUGH_HOOK 1
#endif
#endif

#if defined(VEYR_TEST_COUNT_THROUGH_HOOK)
#include <sanitizer/allocator_interface.h>

namespace VeyrTest {
namespace detail {

inline void countAllocation(const volatile void*, size_t size)
{
    if (countingNew) {
        newCalls.fetch_add(1, std::memory_order_relaxed);
        if (size > largestNew.load(std::memory_order_relaxed))
            largestNew.store(size, std::memory_order_relaxed);
    }
}
inline void countNothing(const volatile void*) {}
inline const int hookInstalled = __sanitizer_install_malloc_and_free_hooks(&countAllocation, &countNothing);

} // namespace detail
} // namespace VeyrTest
#else

#if defined(__SANITIZE_ADDRESS__)
#define VEYR_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEYR_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(VEYR_TEST_ADDRESS_SANITIZER)
// The sanitizer's own operator new still serves some callers; pairing it with the free below
// is harmless here, where every replacement allocates with malloc.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

// Each is kept out of line, so that a caller sees the operator new and operator delete it calls,
// a matching pair; inlined, the malloc of one and the free of the other meet in callers, which
// gcc reports as a pointer freed that operator new returned.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    if (VeyrTest::countingNew) {
        VeyrTest::newCalls.fetch_add(1, std::memory_order_relaxed);
        if (size > VeyrTest::largestNew.load(std::memory_order_relaxed))
            VeyrTest::largestNew.store(size, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
