// ctest-labels: threads
// A destroy made inside calls on a compositor (an application callback those calls run, such as
// a Vulkan debug messenger called during a submit) while another thread is in a call the
// compositor does not answer: the compositor has ended when the outermost call on the
// destroying thread returns. The calls here are held as the exported functions hold them,
// against the simulated services in this process.
#include "LocalSimCompositor.h"
#include "LocalSimService.h"
#include "client/capi/HandleRegistry.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "common/TextBuilder.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using Veyr::LogLevel;
using VeyrTest::eventually;
using VeyrTest::LogCapture;
namespace Sim = VeyrSim::Compositor;

namespace {

struct InsideCase {
    // How many calls on the compositor the destroying thread is inside.
    int depth;
    // Whether the other thread, inside a call of its own too, destroys the handle as well once
    // its unanswered call has returned.
    bool otherDestroysToo;
    const char* name;
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

class DestroyInsideCallFixture : public ::testing::Test {
protected:
    DestroyInsideCallFixture() : compositor_(VeyrTest::startLocalSimCompositor(home_.path()))
    {
        service_.start();
        EXPECT_EQ(veyr_createHeadset(Veyr_ClientCapabilities_OrientationTracking, &headset_), Veyr_ErrorCode_None);
    }

    ~DestroyInsideCallFixture() override
    {
        if (handle_)
            veyr_Compositor_destroy(handle_);
        veyr_Headset_destroy(headset_);
        compositor_.reset();
        service_.stop();
    }

    void makeCompositor()
    {
        ASSERT_EQ(veyr_Headset_createCompositor(headset_, &handle_), Veyr_ErrorCode_None);
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(handle_, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor never connected";
    }

    bool layerAskedFor() const
    {
        for (const auto& request : compositor_->received())
            if (request.messagetype() == Veyr::NEW_CLIENT && request.has_clientguid())
                return true;
        return false;
    }

    bool clientEnded(Veyr_Compositor handle) const
    {
        Veyr::Details::TextBuilder text;
        text << "Destroying compositor client (" << static_cast<const void*>(handle) << ")";
        return log_.contains(LogLevel::Debug, text.text);
    }

    // Made before any thread of the test runs: a sink registers itself before it is fully built.
    LogCapture log_;
    VeyrTest::LocalSimService service_{VeyrTest::LocalSimService::Start::Later};
    VeyrTest::TempHome home_;
    std::unique_ptr<Sim::SimCompositor> compositor_;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor handle_ = nullptr;
};

class DestroyInsideCallTest : public DestroyInsideCallFixture, public ::testing::WithParamInterface<InsideCase> {
};

// The destroy returned at once and left the end to the last call to let go, which was the other
// thread's: the client ended there, after the application had gone on to destroy its device.
TEST_P(DestroyInsideCallTest, ClientHasEndedWhenTheOutermostCallOnTheDestroyingThreadReturns)
{
    const InsideCase& c = GetParam();
    makeCompositor();
    const Veyr_Compositor handle = handle_;
    // The compositor never answers the layer: the other thread's call lasts until the closing
    // ends its wait.
    compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Hang, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Layer));
    std::atomic<Veyr_ErrorCode> created{static_cast<Veyr_ErrorCode>(-1)};
    std::atomic<Veyr_ErrorCode> otherDestroy{static_cast<Veyr_ErrorCode>(-1)};
    Veyr_CompositorLayer layer{};
    std::thread other([&] {
        std::optional<Veyr::CompositorCall> outer;
        if (c.otherDestroysToo)
            outer.emplace(handle);
        Veyr_CompositorLayerCreateInfo info{};
        info.layerType = Veyr_CompositorLayerType_Base;
        created = veyr_Compositor_createLayer(handle, &info, &layer);
        if (c.otherDestroysToo)
            otherDestroy = veyr_Compositor_destroy(handle);
    });
    ASSERT_TRUE(eventually([&] { return layerAskedFor(); })) << "the layer was never asked for";

    std::vector<std::unique_ptr<Veyr::CompositorCall>> calls;
    for (int i = 0; i < c.depth; ++i) {
        calls.push_back(std::make_unique<Veyr::CompositorCall>(handle));
        ASSERT_NE(calls.back()->client(), nullptr);
    }
    EXPECT_EQ(veyr_Compositor_destroy(handle), Veyr_ErrorCode_None);
    handle_ = nullptr;
    // The inner calls let go first, innermost first; the client still serves the outermost.
    while (calls.size() > 1) {
        calls.pop_back();
        EXPECT_FALSE(clientEnded(handle)) << "the client ended under the outermost call";
    }
    calls.pop_back();
    EXPECT_TRUE(clientEnded(handle)) << "the outermost call returned before the client had ended";

    other.join();
    EXPECT_EQ(created.load(), Veyr_ErrorCode_None) << "no answer is a refusal";
    EXPECT_EQ(layer.layerId, 0);
    if (c.otherDestroysToo) {
        EXPECT_EQ(otherDestroy.load(), Veyr_ErrorCode_API_InvalidArgument) << "the handle was destroyed once already";
    }
}

INSTANTIATE_TEST_SUITE_P(, DestroyInsideCallTest,
                         ::testing::Values(InsideCase{1, false, "OneCallDeep"}, InsideCase{3, false, "ThreeCallsDeep"},
                                           InsideCase{1, true, "BothThreadsDestroyInsideTheirCalls"}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) { return info.param.name; });


// The other thread's call waits for a lock of the application that the destroying thread holds
// across its outermost call: that call's wait for it ends at its bound, and the other call, the
// last to let go, ends the client.
TEST_F(DestroyInsideCallFixture, OutermostCallWaitingOnWhatItsThreadHoldsGivesUpAndLeavesTheEndToTheLastCall)
{
    makeCompositor();
    const Veyr_Compositor handle = handle_;
    std::mutex application;
    std::unique_lock<std::mutex> held(application);
    std::atomic<bool> waiting{false};
    std::thread other([&] {
        Veyr::CompositorCall call(handle);
        waiting = true;
        std::lock_guard<std::mutex> wait(application);
    });
    while (!waiting)
        std::this_thread::yield();

    auto outer = std::make_unique<Veyr::CompositorCall>(handle);
    EXPECT_EQ(veyr_Compositor_destroy(handle), Veyr_ErrorCode_None);
    handle_ = nullptr;
    const auto start = std::chrono::steady_clock::now();
    outer.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4)) << "the outermost call waited past its bound";
    EXPECT_TRUE(log_.contains(LogLevel::Warning, "Compositor destroyed inside a call: calls on other threads still "
                                                 "ran after 2000 ms; the last of them ends the client"));
    EXPECT_FALSE(clientEnded(handle)) << "the client ended under a call";

    held.unlock();
    other.join();
    EXPECT_TRUE(clientEnded(handle)) << "the last call did not end the client";
}

} // namespace
