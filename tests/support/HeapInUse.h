// The bytes the process's heap has handed out and not had back, whichever allocator the build
// runs on: under a sanitizer its allocator's own count (which leaves out what it keeps freed in
// quarantine), otherwise glibc's arenas and mapped chunks.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEYR_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEYR_TEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef VEYR_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace VeyrTest {

inline size_t heapInUse()
{
#ifdef VEYR_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace VeyrTest
