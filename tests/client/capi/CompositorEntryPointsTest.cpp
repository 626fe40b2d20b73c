// The exported compositor calls end to end: a headset made through veyr_createHeadset against
// the simulated runtime service, a compositor made from it against the simulated compositor,
// both in this process on real sockets, driven only through the C functions.
#include "LocalSimCompositor.h"
#include "LocalSimService.h"
#include "client/capi/HandleRegistry.h"
#include "client/compositor/VeyrCompositorClient.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "common/TextBuilder.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "common/Config.h"
#include "support/TempHome.h"

#include <VeyrClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Veyr::LogLevel;
using VeyrTest::eventually;
using VeyrTest::LogCapture;
namespace Sim = VeyrSim::Compositor;

namespace {

std::string pointerText(const void* p)
{
    Veyr::Details::TextBuilder b;
    b << p;
    return b.text;
}

Veyr_CompositorLayerCreateInfo layerInfo(Veyr_CompositorLayerType type, Veyr_AlphaMode mode)
{
    Veyr_CompositorLayerCreateInfo info{};
    info.layerType = type;
    info.alphaMode = mode;
    return info;
}

class CompositorEntryPointsTest : public ::testing::Test {
protected:
    CompositorEntryPointsTest() : compositor_(VeyrTest::startLocalSimCompositor(home_.path()))
    {
        sim_.start();
        // Tests that read the entry lines turn them on, in the store; each starts without them.
        logEntries(false);
        EXPECT_EQ(veyr_createHeadset(Veyr_ClientCapabilities_OrientationTracking, &headset_), Veyr_ErrorCode_None);
    }

    ~CompositorEntryPointsTest() override
    {
        if (compositorHandle_)
            veyr_Compositor_destroy(compositorHandle_);
        if (headset_)
            veyr_Headset_destroy(headset_);
        compositor_.reset();
        sim_.stop();
    }

    static void logEntries(bool on) { Veyr::Config<Veyr::ConfigKeys::logApiEntryPoints>::set(on); }

    // A compositor that the simulated compositor has registered.
    Veyr_Compositor makeCompositor()
    {
        Veyr_Compositor handle = nullptr;
        EXPECT_EQ(veyr_Headset_createCompositor(headset_, &handle), Veyr_ErrorCode_None);
        EXPECT_TRUE(eventually([&] {
            bool ready = false;
            return veyr_Compositor_isReady(handle, &ready) == Veyr_ErrorCode_None && ready;
        })) << "the compositor never connected";
        return handle;
    }

    // The layer registrations the compositor received, in order.
    std::vector<Veyr::CompositorClientRequest> layerRegistrations() const
    {
        std::vector<Veyr::CompositorClientRequest> found;
        for (auto& request : compositor_->received())
            if (request.messagetype() == Veyr::NEW_CLIENT && request.has_clientguid())
                found.push_back(request);
        return found;
    }

    bool loggedStarting(const std::string& prefix) const
    {
        for (const auto& line : log_.lines())
            if (line.second.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // A sink registers itself before it is fully built, so it is made before any thread of the
    // test runs.
    LogCapture log_;
    // Started once the compositor's socket is named too.
    VeyrTest::LocalSimService sim_{VeyrTest::LocalSimService::Start::Later};
    VeyrTest::TempHome home_;
    std::unique_ptr<Sim::SimCompositor> compositor_;
    Veyr_Headset headset_ = nullptr;
    Veyr_Compositor compositorHandle_ = nullptr;
};

TEST_F(CompositorEntryPointsTest, CreateUseAndDestroy)
{
    compositorHandle_ = makeCompositor();
    ASSERT_NE(compositorHandle_, nullptr);

    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{};
    ASSERT_EQ(veyr_Compositor_createLayer(compositorHandle_, &info, &layer), Veyr_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 1);
    EXPECT_GT(layer.width, 0);
    EXPECT_GT(layer.height, 0);

    Veyr_Pose pose{};
    EXPECT_EQ(veyr_Compositor_getLastRenderPose(compositorHandle_, &pose), Veyr_ErrorCode_None);
    EXPECT_EQ(pose.orientation.w, 1.0f) << "no frame yet: the identity pose";

    // deleteLayer is reached through the header's label, the one symbol the library exports.
    EXPECT_EQ(veyr_Compositor_deleteLayer(compositorHandle_, layer.layerId), Veyr_ErrorCode_None);
    EXPECT_EQ(veyr_Compositor_deleteLayer(compositorHandle_, layer.layerId), Veyr_ErrorCode_API_NotRegistered);

    // The operations' own codes come back through the frame.
    EXPECT_EQ(veyr_Compositor_submit(compositorHandle_, nullptr, 1), Veyr_ErrorCode_API_NullInPointer);

    const std::string address = pointerText(compositorHandle_);
    EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_None);
    EXPECT_TRUE(eventually([&] { return compositor_->processes().empty(); })) << "the process stayed registered";
    EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_API_InvalidArgument);
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: " + address));
    bool ready = true;
    EXPECT_EQ(veyr_Compositor_isReady(compositorHandle_, &ready), Veyr_ErrorCode_API_InvalidArgument);
    compositorHandle_ = nullptr;
}

// Each call's null checks fall where the frame puts them: before the entry line (no line at
// all), or after the handle check (the entry line, and for a bad handle 103 first).
TEST_F(CompositorEntryPointsTest, NullPointersInTheFramesOrder)
{
    compositorHandle_ = makeCompositor();
    const Veyr_Compositor live = compositorHandle_;
    int local = 0;
    const auto forged = reinterpret_cast<Veyr_Compositor>(&local);
    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{};
    logEntries(true);

    struct Case {
        const char* name;
        Veyr_Compositor handle;
        std::function<Veyr_ErrorCode(Veyr_Compositor)> call;
        Veyr_ErrorCode expected;
        bool entryLine;
    };
    const std::vector<Case> cases = {
        {"veyr_Compositor_isReady", live, [](Veyr_Compositor h) { return veyr_Compositor_isReady(h, nullptr); },
         Veyr_ErrorCode_API_NullInPointer, false},
        {"veyr_Compositor_getLastRenderPose", live,
         [](Veyr_Compositor h) { return veyr_Compositor_getLastRenderPose(h, nullptr); },
         Veyr_ErrorCode_API_NullInPointer, false},
        {"veyr_Compositor_getAdapterId", forged,
         [](Veyr_Compositor h) { return veyr_Compositor_getAdapterId(h, nullptr); },
         Veyr_ErrorCode_API_NullInPointer, false},
        {"veyr_Compositor_createLayer", forged,
         [&](Veyr_Compositor h) { return veyr_Compositor_createLayer(h, nullptr, nullptr); },
         Veyr_ErrorCode_API_NullInPointer, false},
        {"veyr_Compositor_createLayer", forged,
         [&](Veyr_Compositor h) { return veyr_Compositor_createLayer(h, &info, nullptr); },
         Veyr_ErrorCode_API_InvalidArgument, true},
        {"veyr_Compositor_createLayer", live,
         [&](Veyr_Compositor h) { return veyr_Compositor_createLayer(h, &info, nullptr); },
         Veyr_ErrorCode_API_NullInPointer, true},
        {"veyr_Compositor_waitForRenderPose", forged,
         [](Veyr_Compositor h) { return veyr_Compositor_waitForRenderPose(h, nullptr); },
         Veyr_ErrorCode_API_InvalidArgument, true},
    };
    for (const Case& c : cases) {
        const std::string entry = std::string("ApiEntry: ") + c.name + " " + pointerText(c.handle);
        const size_t before = log_.count(entry);
        EXPECT_EQ(c.call(c.handle), c.expected) << c.name << " on " << pointerText(c.handle);
        EXPECT_EQ(log_.count(entry), before + (c.entryLine ? 1 : 0)) << entry;
    }
    EXPECT_EQ(layerRegistrations().size(), 0u) << "no layer was asked for";
    EXPECT_EQ(log_.count("Invalid object: " + pointerText(live)), 0u);
    EXPECT_EQ(log_.count("Invalid object: " + pointerText(forged)), 2u) << "only the calls past their early checks";
    (void)layer;
}

TEST_F(CompositorEntryPointsTest, NullResultOfCreateCompositorMakesNothing)
{
    logEntries(true);
    EXPECT_EQ(veyr_Headset_createCompositor(headset_, nullptr), Veyr_ErrorCode_API_NullInPointer);
    EXPECT_FALSE(loggedStarting("ApiEntry: veyr_Headset_createCompositor"));
    EXPECT_FALSE(loggedStarting("Creating a compositor client"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(compositor_->processes().empty()) << "a client was made and registered";
}

TEST_F(CompositorEntryPointsTest, EveryCallRefusesAHandleItDoesNotKnow)
{
    int local = 0;
    const auto forged = reinterpret_cast<Veyr_Compositor>(&local);
    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{};
    Veyr_Pose pose{};
    bool ready = false;
    Veyr_AdapterId adapter{};
    Veyr_Compositor out = nullptr;
    int headsetLocal = 0;
    const std::vector<std::pair<const char*, std::function<Veyr_ErrorCode(Veyr_Compositor)>>> calls = {
        {"destroy", [](Veyr_Compositor h) { return veyr_Compositor_destroy(h); }},
        {"createLayer", [&](Veyr_Compositor h) { return veyr_Compositor_createLayer(h, &info, &layer); }},
        {"deleteLayer", [](Veyr_Compositor h) { return veyr_Compositor_deleteLayer(h, 1); }},
        {"submit", [](Veyr_Compositor h) { return veyr_Compositor_submit(h, nullptr, 0); }},
        {"waitForRenderPose", [&](Veyr_Compositor h) { return veyr_Compositor_waitForRenderPose(h, &pose); }},
        {"getLastRenderPose", [&](Veyr_Compositor h) { return veyr_Compositor_getLastRenderPose(h, &pose); }},
        {"isReady", [&](Veyr_Compositor h) { return veyr_Compositor_isReady(h, &ready); }},
        {"getAdapterId", [&](Veyr_Compositor h) { return veyr_Compositor_getAdapterId(h, &adapter); }},
        {"createCompositor from a forged headset", [&](Veyr_Compositor) {
             return veyr_Headset_createCompositor(reinterpret_cast<Veyr_Headset>(&headsetLocal), &out);
         }},
    };
    for (const auto& call : calls)
        for (Veyr_Compositor handle : {Veyr_Compositor(nullptr), forged})
            EXPECT_EQ(call.second(handle), Veyr_ErrorCode_API_InvalidArgument) << call.first;
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: " + pointerText(forged)));
    EXPECT_TRUE(log_.contains(LogLevel::Error, "Invalid object: nullptr"));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(layer.layerId, 0);
}

// What the compositor is told about blending, from the application's alpha mode and layer type.
TEST_F(CompositorEntryPointsTest, AlphaModeDecidesBlendingAsTheCompositorReceivesIt)
{
    compositorHandle_ = makeCompositor();
    struct Row {
        Veyr_CompositorLayerType type;
        Veyr_AlphaMode mode;
        bool disableBlending;
    };
    const std::vector<Row> rows = {
        {Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto, true},
        {Veyr_CompositorLayerType_Overlay, Veyr_AlphaMode_Auto, false},
        {Veyr_CompositorLayerType_Overlay, Veyr_AlphaMode_One, true},
        {Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Sample, false},
        {Veyr_CompositorLayerType_Base, static_cast<Veyr_AlphaMode>(7), false},
    };
    for (const Row& row : rows) {
        Veyr_CompositorLayerCreateInfo info = layerInfo(row.type, row.mode);
        Veyr_CompositorLayer layer{};
        ASSERT_EQ(veyr_Compositor_createLayer(compositorHandle_, &info, &layer), Veyr_ErrorCode_None);
        ASSERT_NE(layer.layerId, 0);
    }
    const auto registrations = layerRegistrations();
    ASSERT_EQ(registrations.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& client = registrations[i].clientinfo();
        EXPECT_EQ(client.clienttype(), static_cast<int>(rows[i].type)) << "row " << i;
        EXPECT_EQ(client.disableblending(), rows[i].disableBlending) << "row " << i;
        EXPECT_FALSE(client.disabletimewarp() || client.disablefading() || client.disabledistortion()) << "row " << i;
    }

    // The other flags pass as given, whatever byte a C caller left in them.
    Veyr_CompositorLayerCreateInfo flags = layerInfo(Veyr_CompositorLayerType_Overlay, Veyr_AlphaMode_Sample);
    const unsigned char two = 2;
    std::memcpy(&flags.disableTimeWarp, &two, 1);
    flags.disableFading = true;
    flags.disableDistortion = true;
    Veyr_CompositorLayer layer{};
    ASSERT_EQ(veyr_Compositor_createLayer(compositorHandle_, &flags, &layer), Veyr_ErrorCode_None);
    const auto last = layerRegistrations().back();
    const auto& client = last.clientinfo();
    EXPECT_TRUE(client.disabletimewarp() && client.disablefading() && client.disabledistortion());
    EXPECT_FALSE(client.disableblending());
}

TEST_F(CompositorEntryPointsTest, RefusedLayerIsASuccessThatLeavesTheRecordAlone)
{
    compositorHandle_ = makeCompositor();
    compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Refuse, Veyr::NEW_CLIENT, 0, -1, Sim::Fault::Scope::Layer));
    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{0, 17, 19};
    EXPECT_EQ(veyr_Compositor_createLayer(compositorHandle_, &info, &layer), Veyr_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 0);
    EXPECT_EQ(layer.width, 17);
    EXPECT_EQ(layer.height, 19);
}

TEST_F(CompositorEntryPointsTest, AdapterIdAndReadinessFollowTheCompositor)
{
    compositorHandle_ = makeCompositor();
    Veyr_AdapterId adapter{0x1234};
    EXPECT_EQ(veyr_Compositor_getAdapterId(compositorHandle_, &adapter), Veyr_ErrorCode_None);
    EXPECT_EQ(adapter.value, 0x1234u) << "no adapter data is exchanged: the record stays";

    compositor_->stop();
    EXPECT_EQ(veyr_Compositor_getAdapterId(compositorHandle_, &adapter), Veyr_ErrorCode_UnknownError);
    EXPECT_TRUE(eventually([&] {
        bool ready = true;
        return veyr_Compositor_isReady(compositorHandle_, &ready) == Veyr_ErrorCode_None && !ready;
    }));
    Veyr_Pose pose{};
    EXPECT_EQ(veyr_Compositor_waitForRenderPose(compositorHandle_, &pose),
              Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);

    compositor_->start();
    EXPECT_TRUE(eventually([&] {
        bool ready = false;
        return veyr_Compositor_isReady(compositorHandle_, &ready) == Veyr_ErrorCode_None && ready;
    }));
    EXPECT_EQ(veyr_Compositor_getAdapterId(compositorHandle_, &adapter), Veyr_ErrorCode_None);
}

TEST_F(CompositorEntryPointsTest, CompositorOutlivesItsHeadsetHandle)
{
    compositorHandle_ = makeCompositor();
    ASSERT_EQ(veyr_Headset_destroy(headset_), Veyr_ErrorCode_None);
    headset_ = nullptr;

    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{};
    EXPECT_EQ(veyr_Compositor_createLayer(compositorHandle_, &info, &layer), Veyr_ErrorCode_None);
    EXPECT_EQ(layer.layerId, 1);
    bool ready = false;
    EXPECT_EQ(veyr_Compositor_isReady(compositorHandle_, &ready), Veyr_ErrorCode_None);
    EXPECT_TRUE(ready);
    // The pose comes from the headset object the compositor still holds (once its first data
    // has arrived).
    Veyr_Pose pose{};
    EXPECT_TRUE(eventually(
        [&] { return veyr_Compositor_waitForRenderPose(compositorHandle_, &pose) == Veyr_ErrorCode_None; }));
    Veyr_Pose last{};
    EXPECT_EQ(veyr_Compositor_getLastRenderPose(compositorHandle_, &last), Veyr_ErrorCode_None);
    EXPECT_EQ(std::memcmp(&last, &pose, sizeof pose), 0) << "the pose handed out is the last render pose";
    EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_None);
    compositorHandle_ = nullptr;
}

// A headset its compositor still holds used to be marked closing by the destroy of its handle:
// from then on each keep-alive not answered at once was given up as if the service had gone,
// which took the pose data away from the compositor until the next keep-alive came back.
TEST_F(CompositorEntryPointsTest, HeadsetKeptByItsCompositorWaitsForSlowKeepAlives)
{
    using namespace std::chrono_literals;
    compositorHandle_ = makeCompositor();
    Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
    Veyr_CompositorLayer layer{};
    ASSERT_EQ(veyr_Compositor_createLayer(compositorHandle_, &info, &layer), Veyr_ErrorCode_None);
    Veyr_Pose pose{};
    ASSERT_TRUE(eventually(
        [&] { return veyr_Compositor_waitForRenderPose(compositorHandle_, &pose) == Veyr_ErrorCode_None; }));
    ASSERT_EQ(veyr_Headset_destroy(headset_), Veyr_ErrorCode_None);
    headset_ = nullptr;
    // Well past the short grace a headset being destroyed gives a reply.
    std::this_thread::sleep_for(400ms);

    const int keepAlive = Veyr::ServiceCommand::KEEPALIVE;
    const auto keepAlives = [&] {
        size_t n = 0;
        for (const auto& command : sim_.service().received())
            n += command.op() == keepAlive ? 1 : 0;
        return n;
    };
    const size_t before = keepAlives();
    sim_.service().addFault({VeyrSim::Fault::Kind::Delay, keepAlive, 150, 2});
    // The pose is asked for all along, until a keep-alive after the two slow ones has come.
    std::vector<Veyr_ErrorCode> failures;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (keepAlives() < before + 3 && std::chrono::steady_clock::now() < end) {
        const Veyr_ErrorCode r = veyr_Compositor_waitForRenderPose(compositorHandle_, &pose);
        if (r != Veyr_ErrorCode_None)
            failures.push_back(r);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(keepAlives(), before + 3) << "the keep-alives stopped";
    EXPECT_TRUE(failures.empty()) << failures.size() << " poses failed, the first with "
                                  << (failures.empty() ? Veyr_ErrorCode_None : failures.front());
    for (const auto& line : log_.lines())
        EXPECT_EQ(line.second.find("giving up a request the service has not answered"), std::string::npos)
            << line.second;
}

// A destroy that overlaps a running call ends the handle at once and the client only when the
// call lets go of it (under ASan a freed client would show here).
// The destroy returned while a call on another thread still held the client, which that call
// then ended, after the application had gone on to destroy what the client used.
TEST_F(CompositorEntryPointsTest, DestroyDuringACallWaitsForTheCallThenEndsTheClient)
{
    compositorHandle_ = makeCompositor();
    // The compositor never answers the layer: without the destroy the call would run for the
    // whole second the client waits for an answer.
    compositor_->addFault(Sim::Fault(Sim::Fault::Kind::Hang, Veyr::NEW_CLIENT, 0, 1, Sim::Fault::Scope::Layer));
    std::atomic<Veyr_ErrorCode> created{static_cast<Veyr_ErrorCode>(-1)};
    Veyr_CompositorLayer layer{};
    std::thread call([&] {
        Veyr_CompositorLayerCreateInfo info = layerInfo(Veyr_CompositorLayerType_Base, Veyr_AlphaMode_Auto);
        created = veyr_Compositor_createLayer(compositorHandle_, &info, &layer);
    });
    ASSERT_TRUE(eventually([&] { return !layerRegistrations().empty(); })) << "the layer was never asked for";
    EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_None);
    const std::string ended = "Destroying compositor client (" + pointerText(compositorHandle_) + ")";
    EXPECT_TRUE(log_.contains(LogLevel::Debug, ended)) << "the destroy returned before the client ended";
    bool ready = false;
    EXPECT_EQ(veyr_Compositor_isReady(compositorHandle_, &ready), Veyr_ErrorCode_API_InvalidArgument);
    call.join();
    EXPECT_EQ(created.load(), Veyr_ErrorCode_None) << "no answer is a refusal";
    EXPECT_EQ(layer.layerId, 0);
    compositorHandle_ = nullptr;
}

// A destroy made inside a call on the same compositor (an application callback the call runs)
// cannot wait for that call: it returns at once, and the call ends the client as it lets go.
TEST_F(CompositorEntryPointsTest, DestroyInsideACallOnTheSameCompositorLeavesTheEndToThatCall)
{
    compositorHandle_ = makeCompositor();
    const std::string ended = "Destroying compositor client (" + pointerText(compositorHandle_) + ")";
    {
        Veyr::CompositorCall call(compositorHandle_);
        ASSERT_NE(call.client(), nullptr);
        EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_None);
        bool ready = false;
        EXPECT_EQ(veyr_Compositor_isReady(compositorHandle_, &ready), Veyr_ErrorCode_API_InvalidArgument)
            << "the handle is gone at once";
        EXPECT_EQ(veyr_Compositor_destroy(compositorHandle_), Veyr_ErrorCode_API_InvalidArgument);
        EXPECT_FALSE(log_.contains(LogLevel::Debug, ended)) << "the client ended under the call";
        // The call still uses its client.
        (void)call.client()->getLastRenderPose();
    }
    EXPECT_TRUE(log_.contains(LogLevel::Debug, ended)) << "the call, the last to let go, did not end it";
    compositorHandle_ = nullptr;
}

} // namespace
