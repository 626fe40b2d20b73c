// ctest-labels: threads
// Region pins: a publisher that replaces regions as fast as it can, and frees each one as soon
// as no pin names it, never frees one a reader still copies from.
#include "client/headset/RegionPins.h"

#include "ServerClientCommon/SharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace Veyr;

namespace {

constexpr size_t kRegionSize = 4096;

TEST(RegionPins, APinNamesWhatIsPublishedAndNothingWhenNothingIs)
{
    SharedMemory region(kRegionSize);
    PublishedRegion published{nullptr};
    {
        const RegionPin pin(published);
        EXPECT_EQ(nullptr, pin.region());
    }
    published.store(&region);
    {
        const RegionPin pin(published);
        EXPECT_EQ(&region, pin.region());
        EXPECT_TRUE(isRegionPinned(&region));
    }
    EXPECT_TRUE(fenceRegionPins());
    EXPECT_FALSE(isRegionPinned(&region));
}

// Readers copy a whole region and check that it holds one fill byte throughout; the publisher
// fills each new region before publishing it, and unmaps and frees retired ones the moment no
// pin names them. A region freed under a reader shows as a fault (unmapped page, or a freed
// object under AddressSanitizer) or as a copy of mixed bytes once the memory is reused.
TEST(RegionPins, ARetiredRegionIsFreedOnlyOnceNoThreadPinsIt)
{
    PublishedRegion published{nullptr};
    std::vector<std::unique_ptr<SharedMemory>> retired;
    std::unique_ptr<SharedMemory> current;
    unsigned char fill = 0;
    auto publishNew = [&] {
        auto next = std::make_unique<SharedMemory>(kRegionSize);
        std::memset(next->dataPtr(), ++fill, kRegionSize);
        published.store(next.get(), std::memory_order_seq_cst);
        if (current)
            retired.push_back(std::move(current));
        current = std::move(next);
    };
    publishNew();

    std::atomic<bool> stop{false};
    std::atomic<long> copies{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::vector<unsigned char> copy(kRegionSize);
            while (!stop.load()) {
                const RegionPin pin(published);
                if (!pin.region())
                    continue;
                std::memcpy(copy.data(), pin.region()->dataPtr(), kRegionSize);
                if (std::count(copy.begin(), copy.end(), copy[0]) != static_cast<long>(kRegionSize))
                    ++mixed;
                ++copies;
            }
        });
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int freed = 0;
    while (std::chrono::steady_clock::now() < end || copies.load() < 1000) {
        publishNew();
        ASSERT_TRUE(fenceRegionPins());
        const auto kept = std::remove_if(retired.begin(), retired.end(),
                                         [](const std::unique_ptr<SharedMemory>& r) { return !isRegionPinned(r.get()); });
        freed += static_cast<int>(retired.end() - kept);
        retired.erase(kept, retired.end());
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_GT(freed, 100) << "regions were replaced and freed while the readers ran";
}

} // namespace
