// ctest-labels: threads
// Handle pins: a pinned handle's record outlives its removal until the pin ends, and a handle
// once removed is refused by every thread, including one that had checked it before.
#include "client/capi/HandlePins.h"
#include "client/capi/HandleRegistry.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Veyr;

TEST(HandlePins, RemovalWaitsForAPinThatAnotherThreadHolds)
{
    Veyr_Headset handle = registerHeadset(nullptr);
    std::atomic<bool> pinned{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        HandlePin pin(handle);
        EXPECT_TRUE(pin.valid());
        pinned = true;
        while (!release)
            std::this_thread::yield();
    });
    ASSERT_TRUE(VeyrTest::eventually([&] { return pinned.load(); }));

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        unregisterHeadset(handle);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed.load()) << "the record would be freed under the pinned call";
    release = true;
    holder.join();
    remover.join();
    EXPECT_TRUE(removed.load());
}

TEST(HandlePins, ARemovedHandleIsRefusedWhereItWasCheckedBefore)
{
    Veyr_Headset handle = registerHeadset(nullptr);
    Veyr_Headset other = registerHeadset(nullptr);
    {
        HandlePin pin(handle);
        EXPECT_TRUE(pin.valid());
    }
    {
        HandlePin pin(handle); // this thread's remembered check
        EXPECT_TRUE(pin.valid());
    }
    unregisterHeadset(other); // another handle's removal keeps this one live
    {
        HandlePin pin(handle);
        EXPECT_TRUE(pin.valid());
    }
    unregisterHeadset(handle);
    {
        HandlePin pin(handle);
        EXPECT_FALSE(pin.valid());
    }
    std::thread([&] {
        HandlePin pin(handle);
        EXPECT_FALSE(pin.valid());
        HandlePin none(nullptr);
        EXPECT_FALSE(none.valid());
    }).join();
}

// Threads come and go (their slots are reused) while pins and removals race: a valid pin's
// record is still there to read (AddressSanitizer would see it freed), and every removal
// returns.
TEST(HandlePins, ManyThreadsPinWhileHandlesComeAndGo)
{
    std::atomic<bool> stop{false};
    std::atomic<Veyr_Headset> current{registerHeadset(nullptr)};
    std::atomic<int> pins{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                std::thread([&] {
                    for (int i = 0; i < 200; ++i) {
                        const Veyr_Headset handle = current.load();
                        HandlePin pin(handle);
                        if (pin.valid()) {
                            EXPECT_EQ(nullptr, handle->headset.get());
                            ++pins;
                        }
                    }
                }).join();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        Veyr_Headset next = registerHeadset(nullptr);
        unregisterHeadset(current.exchange(next));
    }
    EXPECT_TRUE(VeyrTest::eventually([&] { return pins.load() > 1000; }));
    stop = true;
    for (auto& reader : readers)
        reader.join();
    unregisterHeadset(current.load());
}
