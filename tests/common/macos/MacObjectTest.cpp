// ctest-labels: threads
// The handle base of the macOS layer's platform objects: references, CFReleaser and the live
// counts the stand-ins' tests rely on.
#include "common/NamedThread.h"
#include "common/macos/MacObject.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace {

using namespace Veyr;

class Probe : public CountedMacObject<Probe> {
public:
    // Filled by the threads that hold references, read by whichever drops the last one.
    std::array<int, 8> marks{};
    int* sumAtDestruction = nullptr;

    ~Probe() override
    {
        if (sumAtDestruction)
            for (int mark : marks)
                *sumAtDestruction += mark;
    }
};

TEST(MacObject, EachReferenceIsReleasedOnceAndTheLastEndsTheObject)
{
    const long madeBefore = Probe::madeCount();
    {
        MacRef<Probe> made = makeMacObject<Probe>();
        EXPECT_EQ(made->references(), 1);
        EXPECT_EQ(Probe::liveCount(), 1);

        MacRef<Probe> second = retainMacObject(made.get());
        EXPECT_EQ(made->references(), 2);

        // A reference handed over as a raw pointer is adopted, not taken again.
        Probe* handedOver = second.release();
        MacRef<Probe> adopted = adoptMacObject(handedOver);
        EXPECT_EQ(made->references(), 2);

        made.reset();
        EXPECT_EQ(Probe::liveCount(), 1) << "one reference is left";
        EXPECT_EQ(adopted->references(), 1);

        EXPECT_FALSE(retainMacObject<Probe>(nullptr));
    }
    EXPECT_EQ(Probe::liveCount(), 0);
    EXPECT_EQ(Probe::madeCount(), madeBefore + 1);
}

TEST(MacObject, TheLastReleaseOnAnyThreadSeesEveryOtherHoldersWrites)
{
    int sum = 0;
    MacRef<Probe> probe = makeMacObject<Probe>();
    probe->sumAtDestruction = &sum;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        MacRef<Probe> own = retainMacObject(probe.get());
        threads.push_back(makeNamedThread("MacObjectHolder", [t, own = std::move(own)]() mutable {
            for (int i = 0; i < 200; ++i)
                retainMacObject(own.get()).reset();
            own->marks[static_cast<size_t>(t)] = t + 1;
            own.reset();
        }));
    }
    // Often not the last: the destruction then runs on a holder's thread.
    probe.reset();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Probe::liveCount(), 0);
    EXPECT_EQ(sum, 36);
}

} // namespace
