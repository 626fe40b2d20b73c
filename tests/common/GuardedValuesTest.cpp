// Exclusive, NotNull, Optional, FlagSet, MemBuf and the text splitter.
// ctest-labels: threads
#include "common/Exclusive.h"
#include "common/FlagSet.h"
#include "common/MemBuf.h"
#include "common/NotNull.h"
#include "common/Optional.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Veyr;

namespace {
// The tests below rely on the starting 0: the thread test's total and the value read through the
// owned pointer.
struct Counter {
    int value = 0;
};
} // namespace

TEST(Exclusive, AccessWhileUnlockedThrowsAndRelockWorks)
{
    Exclusive<Counter> shared;
    auto lock = shared.lock();
    lock->value = 3;
    // Releases the mutex but keeps the handle, so the accesses that follow must be refused instead
    // of reading the value unguarded.
    lock.uniqueLock().unlock();
    try {
        (void)lock->value;
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        // The type's name is built with typeid because its spelling depends on the compiler.
        EXPECT_EQ(std::string(e.what()), std::string("Exclusive<") + typeid(Counter).name() + "> accessed while unlocked");
    }
    EXPECT_THROW((void)*lock, std::runtime_error);
    // The same handle works again once relocked, and the 3 written before the unlock is still
    // there.
    lock.uniqueLock().lock();
    EXPECT_EQ(lock->value, 3);
}

TEST(Exclusive, SerializesThreads)
{
    Exclusive<Counter> shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The temporary handle lives until the end of the full expression, so each increment
            // runs wholly under the lock. Four threads of 10000 increments give exactly 40000; an
            // unguarded one could lose updates.
            for (int i = 0; i < 10000; ++i)
                shared.lock()->value++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared.lock()->value, 40000);
}

TEST(NotNull, RefusesNullAtConstruction)
{
    std::shared_ptr<Counter> empty;
    try {
        NotNull<std::shared_ptr<Counter>> n(empty);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        // The type named is a pointer to the refused smart pointer, not the smart pointer itself.
        EXPECT_EQ(std::string(e.what()), std::string("null ptr of type ") + typeid(std::shared_ptr<Counter>*).name());
    }
    Counter c;
    NotNull<Counter*> raw(&c);
    raw->value = 7;
    EXPECT_EQ(c.value, 7);
    // A unique_ptr cannot be copied, so this also needs NotNull to take its argument by moving.
    NotNull<std::unique_ptr<Counter>> owned(std::make_unique<Counter>());
    EXPECT_EQ(owned->value, 0);
}

TEST(Optional, EmptyReadThrows)
{
    Optional<int> empty;
    EXPECT_FALSE(empty.hasValue());
    try {
        (void)empty.value();
        FAIL() << "no throw";
    } catch (const BadOptionalAccess& e) {
        EXPECT_STREQ(e.what(), "Attempt to access value of a disengaged optional object");
    }
    Optional<std::string> full(std::string("x"));
    EXPECT_EQ(*full, "x");
}

TEST(FlagSet, MaskOperations)
{
    // High lies beyond 32 bits, so a mask built by shifting a plain int would fail here.
    enum class Bit { A = 0, B = 1, High = 40 };
    FlagSet<Bit> s{Bit::A, Bit::High};
    EXPECT_EQ(s.mask(), (1ull << 40) | 1ull);
    EXPECT_TRUE(s.contains(Bit::High));
    EXPECT_FALSE(s.contains(Bit::B));
    // The chained calls change s itself: bits 0 and 40 become 0, 1 and 40, then 1 and 40.
    s.add(Bit::B).remove(Bit::A);
    EXPECT_EQ(s.mask(), (1ull << 40) | 2ull);
    EXPECT_EQ((s - FlagSet<Bit>{Bit::B}).mask(), 1ull << 40);
    EXPECT_EQ(FlagSet<Bit>::fromMask(3), (FlagSet<Bit>{Bit::A, Bit::B}));
}

TEST(MemBuf, NullChecksAndConversions)
{
    // Null is accepted with a length of 0 only; the same pointer with length 3 throws.
    EXPECT_NO_THROW(MemBuf<const char>(nullptr, 0));
    try {
        MemBuf<const char> bad(nullptr, 3);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("null ptr of type ") + typeid(const char* const*).name());
        // Spells out the mangled name that GCC and Clang give a pointer to a const pointer to
        // const char.
        EXPECT_EQ(std::string(e.what()), "null ptr of type PKPKc");
    }
    const char text[] = "abc";
    MemBuf<const char> chars(text, 3);
    MemBuf<const void> bytes = chars;
    EXPECT_EQ(bytes.size(), 3u);

    uint32_t words[2] = {1, 2};
    // A void view counts bytes, so 8 of them become two 4-byte elements.
    MemBuf<const void> eight(words, 8);
    auto asWords = eight.as<const uint32_t>();
    EXPECT_EQ(asWords.size(), 2u);
    EXPECT_EQ(asWords[1], 2u);
    // A trailing partial element is cut.
    EXPECT_EQ(MemBuf<const void>(words, 7).as<const uint32_t>().size(), 1u);
}

TEST(MemBuf, IndexAndDropAreBoundsChecked)
{
    // The view covers three of four values: an index or a drop past the view stays inside the
    // array, so only the check refuses it.
    int values[4] = {10, 20, 30, 40};
    MemBuf<int> view(values, 3);
    EXPECT_EQ(view[2], 30);
    EXPECT_THROW(view[3], std::runtime_error);
    EXPECT_EQ(view.dropFront(1)[0], 20);
    // Dropping exactly the size is allowed and leaves an empty view; 4 of 3 is refused. The view
    // itself keeps its 3 elements through these calls, as that message shows.
    EXPECT_TRUE(view.dropFront(3).empty());
    try {
        view.dropFront(4);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Out of bounds index: 4 of 3");
    }
}

TEST(NextDelimit, SplitsWithoutEmptyPieces)
{
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {",a,,bc,", {"a", "bc"}},
        {"no commas", {"no commas"}},
        {",,,", {}},
        {"", {}},
        {"x", {"x"}},
    };
    for (const auto& c : cases) {
        MemBuf<const char> whole(c.text.data(), c.text.size());
        std::vector<std::string> got;
        // An empty piece starts the scan; afterwards each result is passed back in to find the
        // next one.
        MemBuf<const char> piece;
        // The bound is above the piece count of each case, so a splitter that never finishes fails
        // the comparison instead of hanging.
        for (int guard = 0; guard < 10; ++guard) {
            piece = nextDelimit(whole, piece, ',');
            // Empty means the end, which is why the gap in ",a,,bc," must be skipped: returned as
            // a piece, it would stop the loop before "bc".
            if (piece.empty())
                break;
            got.emplace_back(piece.data(), piece.size());
        }
        EXPECT_EQ(got, c.pieces) << c.text;
    }
}
