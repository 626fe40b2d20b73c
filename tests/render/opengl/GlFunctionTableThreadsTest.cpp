// ctest-labels: gl threads
// Eight threads making the process's first GL call, of one wrapper, at once: the library is
// opened once and the slot filled by several threads without a lock, which must be race-free
// (run under ThreadSanitizer). No context is current, so GL answers every call with its
// no-context default.
#include "render/opengl/GlFunctionTable.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(GlFunctionTableThreads, FirstCallsOfOneWrapperFromEightThreads)
{
    VeyrTest::LogCapture log;
    ASSERT_TRUE(Veyr::resolvedGlEntryPoints().empty());
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<GLenum> results(kThreads, 0xFFFF);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            results[i] = GL::glGetError();
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go.store(true);
    for (auto& t : threads)
        t.join();
    for (GLenum result : results)
        EXPECT_EQ(result, static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Veyr::resolvedGlEntryPoints(), std::vector<std::string>{"glGetError"});
    EXPECT_TRUE(log.messages().empty()); // the library was found, once
}

} // namespace
