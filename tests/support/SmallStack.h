// Runs a test's body on a thread of its own with a small stack. A walk that nests one call per
// level of what it walks needs thousands of levels to overflow a thread's default stack (8 MiB),
// more in an optimised build than in a sanitized one; on a small stack a depth a test can afford
// to build overflows it in every build type. The stack's size is at least the system's least
// (128 KiB on some Arm systems), so sizes below that are the same everywhere.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <type_traits>

namespace VeyrTest {

// Runs body() on a new thread whose stack holds stackBytes, and joins it. The body's EXPECT_*
// failures count for the calling test; an ASSERT_* ends the body alone (the caller sees it in
// HasFatalFailure()); what it throws is thrown again on the calling thread.
template <class Body>
void onSmallStack(size_t stackBytes, Body&& body)
{
    struct Run {
        std::remove_reference_t<Body>* body;
        std::exception_ptr thrown;
    } run{&body, nullptr};
    const long least = ::sysconf(_SC_THREAD_STACK_MIN);
    const size_t size = std::max(stackBytes, least > 0 ? size_t(least) : size_t(0));
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    int error = ::pthread_attr_setstacksize(&attr, size);
    pthread_t thread{};
    if (error == 0)
        error = ::pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                Run& r = *static_cast<Run*>(p);
                try {
                    (*r.body)();
                } catch (...) {
                    r.thrown = std::current_exception();
                }
                return nullptr;
            },
            &run);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(error, 0) << "no thread with a stack of " << size << " bytes: " << std::strerror(error);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    if (run.thrown)
        std::rethrow_exception(run.thrown);
}

} // namespace VeyrTest
