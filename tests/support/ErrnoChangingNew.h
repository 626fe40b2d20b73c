// An allocator that leaves errno changed after each allocation while a test asks for it, as any
// allocation may (even a successful one): error messages built after a failed call must have
// taken its error first. Defines the global operator new and delete, so include it from one file
// of a program of its own (OWN_PROGRAM).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <new>

namespace VeyrTest {

// errno left behind by each allocation while set: a value no call under test fails with.
constexpr int kAllocatorErrno = ENOTRECOVERABLE;
inline thread_local bool allocatorChangesErrno = false;

} // namespace VeyrTest

// Each is kept out of line, so that a caller sees the operator new and operator delete it calls,
// a matching pair; inlined, the malloc of one and the free of the other meet in callers, which
// gcc reports as a pointer freed that operator new returned.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    void* memory = std::malloc(size != 0 ? size : 1);
    if (!memory)
        throw std::bad_alloc();
    if (VeyrTest::allocatorChangesErrno)
        errno = VeyrTest::kAllocatorErrno;
    return memory;
}

// Every other form as well, so that whatever a library allocates is freed by its match.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
