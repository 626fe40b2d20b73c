// The macOS backend selection over recording factories: which factory each function asks for
// every API set and RENDER_DISABLE_* key, the borrowed case's lines, and the headset search's
// one message, with the real search for the headset's screen over the stand-in screens.
// ctest-labels: threads
#include "render/RecordingBackend.h"

#include "backends/macos/MacBackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/ConfigStore.h"
#include "common/Localization.h"
#include "common/macos/MacObject.h"
#include "platform/macos/WindowSystem.h"
#include "platform/macos/standin/MainLoopControls.h"
#include "platform/macos/standin/WindowSystemControls.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// A switch's text goes into the configuration store; null stores its default, false. Not through
// the environment: the fixture's lifecycle manager runs the log's threads, which may read it.
void setConfigKey(const char* key, const char* value)
{
    // The store is given text in both cases, because building a std::string from a null pointer is
    // undefined. The last argument is what tells a stored default from a switch explicitly set to
    // "false".
    Details::configStoreWrite<std::string>(key, value ? value : "false", value == nullptr);
}

// SetUp and TearDown put each of these back to its default, so a key that a new case sets has to
// be listed here, or a failed assertion could leave it set for the next test.
const char* const kDisableKeys[] = {"RENDER_DISABLE_VULKAN", "RENDER_DISABLE_OPENGL", "RENDER_DISABLE_DRM",
                                    "RENDER_DISABLE_DX11", "RENDER_DISABLE_METAL"};

// The expected messages and case names below rest on the flag values: Metal is 2 and OpenGL is 8,
// so kBoth is 0xA and the search's message prints it as 10. In the same way Direct prints as 1 and
// Extended as 2.
const FlagSet<GraphicsAPI> kBoth{GraphicsAPI::Metal, GraphicsAPI::OpenGL};
const FlagSet<GraphicsAPI> kMetal{GraphicsAPI::Metal};
const FlagSet<GraphicsAPI> kGL{GraphicsAPI::OpenGL};
const FlagSet<DisplayMode> kDirect{DisplayMode::Direct};
const FlagSet<DisplayMode> kExtended{DisplayMode::Extended};

using Calls = std::vector<std::string>;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Public: the case tables' lambdas call into it.
class MacBackendSelectionTest : public ::testing::Test {
public:
    // The order matters: the log is cleared after the keys are written, so that nothing from the
    // set-up reaches a test that compares the whole log, and the real table is copied before its
    // entries are overwritten.
    void SetUp() override
    {
        for (const char* key : kDisableKeys)
            setConfigKey(key, nullptr);
        log_.clear();

        saved_ = macBackendCandidates();
        // A reference to the table the selection itself reads, so the assignments below take
        // effect for the next createBackend call, and stay in effect until TearDown puts the copy
        // back.
        MacBackendCandidates& c = macBackendCandidates();
        // Each factory records its call and makes a backend when it is the one named in winner_.
        auto shared = [this](const std::string& name) {
            // The generic parameter pack lets one recorder stand in for factories with different
            // signatures. The name is captured by value because the outer lambda's argument is
            // gone by the time of the call, but the fixture is captured by pointer, so a recorder
            // must not stay in the table after the test.
            return [this, name](auto&&... args) -> MacBackendCandidates::Shared {
                (keepWindow(args), ...);
                calls_.push_back(name);
                // winner_ is read at the call, not when the recorder is made, so a test can change
                // it between runs. While it is empty no name matches and every recorder refuses,
                // which makes the selection go through all its candidates.
                return name == winner_ ? std::make_shared<VeyrTest::RecordingBackend>(alm_, BackendType::NonHMD) : nullptr;
            };
        };
        // The same recorder for the factories whose result is uniquely owned; the selection has to
        // turn that result into the shared pointer it returns.
        auto unique = [this](const std::string& name) {
            return [this, name](auto&&... args) -> MacBackendCandidates::Unique {
                (keepWindow(args), ...);
                calls_.push_back(name);
                return name == winner_ ? std::make_unique<VeyrTest::RecordingBackend>(alm_, BackendType::NonHMD) : nullptr;
            };
        };
        c.makeMetalBorrowedBackend = shared("metalBorrowed");
        c.makeMetalWindowedBackend = shared("metalWindowed");
        c.makeMetalExtendedBackend = shared("metalExtended");
        c.makeMetalNoDisplayBackend = shared("metalHeadless");
        c.makeAppleGLBorrowedBackend = unique("glBorrowed");
        c.makeAppleGLWindowedBackend = unique("glWindowed");
        c.makeAppleGLExtendedBackend = unique("glExtended");
        c.makeAppleGLNoDisplayBackend = unique("glHeadless");
    }
    // The kept window goes first and the main loop is drained before the count, so work still
    // queued there has run by then. A backend left in result_ does not matter, since the recording
    // one is never given the window.
    void TearDown() override
    {
        keptWindow_.reset();
        // The recorders hold a pointer to this fixture, which would dangle in the next test if
        // they stayed in the table.
        macBackendCandidates() = saved_;
        for (const char* key : kDisableKeys)
            setConfigKey(key, nullptr);
        MacStandIn::setScreens({});
        MacStandIn::drainMainLoop();
        EXPECT_EQ(MacPlatform::MacWindow::liveCount(), 0) << "no window outlives the selection that made it";
    }

    // An extended factory that makes its backend keeps the window, as a real one would.
    template <class Arg>
    void keepWindow(Arg& arg)
    {
        // Arguments of other types compile to nothing. The window is moved out before the recorder
        // looks at winner_, so a factory that refuses takes it too, and the count goes up by one
        // for each window argument.
        if constexpr (std::is_same_v<std::decay_t<Arg>, std::unique_ptr<IWindow>>)
            windowsOffered_++, keptWindow_ = std::move(arg);
    }

    Calls run(const std::function<std::shared_ptr<IRenderingBackend>()>& factory)
    {
        // Cleared per run, so the returned list holds this run's calls alone. If the factory
        // throws, result_ keeps its earlier value.
        calls_.clear();
        result_ = factory();
        return calls_;
    }
    std::shared_ptr<IRenderingBackend> borrowed(Veyr_GraphicsAPI api)
    {
        return IRenderingBackend::createBackendFromExistingContext(alm_, Veyr_CompositorTexture{api});
    }
    std::shared_ptr<IRenderingBackend> windowed(FlagSet<GraphicsAPI> apis)
    {
        return IRenderingBackend::createWindowedBackend(alm_, WindowCreateParams{}, apis, {});
    }
    std::shared_ptr<IRenderingBackend> headless(FlagSet<GraphicsAPI> apis)
    {
        return IRenderingBackend::createNoDisplayBackend(alm_, AdapterId(), apis);
    }
    std::shared_ptr<IRenderingBackend> hmd(FlagSet<DisplayMode> modes, FlagSet<GraphicsAPI> apis, bool force = false)
    {
        return IRenderingBackend::createHMDBackend(alm_, skipLocalization("Veyr Headset"), modes, apis, force, {});
    }
    // The headset search's messages: those that start with its opening line.
    Lines searchLogs() const { return log_.messagesStartingWith("[RNDR] "); }

    VeyrTest::TempHome home_;
    VeyrTest::LogCapture log_;
    // Declared before keptWindow_ and result_, so it is destroyed after them: the recording
    // backends are built with it.
    AppLifecycleManager alm_{false};
    MacBackendCandidates saved_;
    Calls calls_;
    std::string winner_;
    // Counts over the whole test; run() does not reset it.
    int windowsOffered_ = 0;
    std::unique_ptr<IWindow> keptWindow_;
    std::shared_ptr<IRenderingBackend> result_;
};

void useHeadsetScreen()
{
    // The desk screen comes first, so the search has to pass over a miss before it reaches the
    // headset's screen, which starts where the desk ends, at x = 1920.
    MacStandIn::setScreens({{{{0, 0}, {1920, 1080}}, "desk", 2.0}, {{{1920, 0}, {2560, 1440}}, "headset", 1.0}});
}

TEST_F(MacBackendSelectionTest, BorrowedSelectionFollowsTheTexturesApiOnly)
{
    // An empty call list with an Error line means the API was switched off; an empty list without
    // one means macOS has no factory for it. The two Vulkan rows show that the switch is looked at
    // even for an API that has no factory here.
    const struct {
        const char* name;
        Veyr_GraphicsAPI api;
        const char* disabledKey;
        Calls calls;
        Lines lines;
    } cases[] = {
        {"OpenGL", Veyr_GraphicsAPI_OpenGL, nullptr, {"glBorrowed"}, {}},
        {"Metal", Veyr_GraphicsAPI_Metal, nullptr, {"metalBorrowed"}, {}},
        {"OpenGL, Metal disabled", Veyr_GraphicsAPI_OpenGL, "RENDER_DISABLE_METAL", {"glBorrowed"}, {}},
        {"Metal, OpenGL disabled", Veyr_GraphicsAPI_Metal, "RENDER_DISABLE_OPENGL", {"metalBorrowed"}, {}},
        {"OpenGL disabled", Veyr_GraphicsAPI_OpenGL, "RENDER_DISABLE_OPENGL", {},
         {{LogLevel::Error, "Submission texture is OpenGL but OpenGL is disabled by config"}}},
        {"Metal disabled", Veyr_GraphicsAPI_Metal, "RENDER_DISABLE_METAL", {},
         {{LogLevel::Error, "Submission texture is Metal but Metal is disabled by config"}}},
        {"Vulkan disabled", Veyr_GraphicsAPI_Vulkan, "RENDER_DISABLE_VULKAN", {},
         {{LogLevel::Error, "Submission texture is Vulkan but Vulkan is disabled by config"}}},
        {"Vulkan", Veyr_GraphicsAPI_Vulkan, nullptr, {}, {}},
        {"DirectX", Veyr_GraphicsAPI_DirectX, nullptr, {}, {}},
        {"unknown tag 7", static_cast<Veyr_GraphicsAPI>(7), nullptr, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disabledKey)
            setConfigKey(c.disabledKey, "true");
        log_.clear();
        // The previous case left its winner here; without this a factory of the same name would
        // make a backend and the refusal checks below would fail.
        winner_.clear();
        EXPECT_EQ(run([&] { return borrowed(c.api); }), c.calls);
        EXPECT_FALSE(result_);
        EXPECT_EQ(log_.messages(), c.lines);
        // The factory that makes its backend: the result is that backend, shared.
        if (!c.calls.empty()) {
            // The second run repeats the case with its one expected factory now succeeding; cases
            // that expect no call have nothing to repeat.
            winner_ = c.calls.front();
            run([&] { return borrowed(c.api); });
            ASSERT_TRUE(result_);
            // shared_from_this works only on an object that a shared_ptr owns, so this also proves
            // that the OpenGL factories' unique_ptr was properly converted.
            EXPECT_EQ(result_->shared_from_this(), result_) << "a uniquely owned backend comes back shared";
        }
        if (c.disabledKey)
            setConfigKey(c.disabledKey, nullptr);
    }
}

TEST_F(MacBackendSelectionTest, WindowedAndOffScreenCandidatesInOrder)
{
    // winner_ stays empty for the whole table, so each row lists every factory the selection is
    // willing to ask, in order. The 0x2 row shows that disabling Metal does not bring in OpenGL
    // when the caller did not ask for it.
    const struct {
        const char* name;
        const char* disabledKey;
        std::function<std::shared_ptr<IRenderingBackend>(MacBackendSelectionTest&)> factory;
        Calls calls;
    } cases[] = {
        {"windowed, both", nullptr, [](auto& t) { return t.windowed(kBoth); }, {"metalWindowed", "glWindowed"}},
        {"windowed 0xA, Metal disabled", "RENDER_DISABLE_METAL", [](auto& t) { return t.windowed(kBoth); },
         {"glWindowed"}},
        {"windowed 0x2, Metal disabled", "RENDER_DISABLE_METAL", [](auto& t) { return t.windowed(kMetal); }, {}},
        {"windowed, OpenGL only", nullptr, [](auto& t) { return t.windowed(kGL); }, {"glWindowed"}},
        {"windowed, DirectX and Vulkan", nullptr,
         [](auto& t) { return t.windowed({GraphicsAPI::DirectX, GraphicsAPI::Vulkan}); }, {}},
        {"off-screen, both", nullptr, [](auto& t) { return t.headless(kBoth); }, {"metalHeadless", "glHeadless"}},
        {"off-screen, Metal disabled", "RENDER_DISABLE_METAL", [](auto& t) { return t.headless(kBoth); },
         {"glHeadless"}},
        {"off-screen, OpenGL disabled", "RENDER_DISABLE_OPENGL", [](auto& t) { return t.headless(kBoth); },
         {"metalHeadless"}},
        {"off-screen, Vulkan only", nullptr, [](auto& t) { return t.headless({GraphicsAPI::Vulkan}); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disabledKey)
            setConfigKey(c.disabledKey, "true");
        log_.clear();
        EXPECT_EQ(run([&] { return c.factory(*this); }), c.calls);
        EXPECT_FALSE(result_);
        EXPECT_TRUE(log_.messages().empty()) << "nothing is logged";
        if (c.disabledKey)
            setConfigKey(c.disabledKey, nullptr);
    }

    // With a winner the search stops at the first backend made: "glHeadless", asked second in the
    // table above, is not called.
    winner_ = "metalHeadless";
    EXPECT_EQ(run([&] { return headless(kBoth); }), Calls{"metalHeadless"});
    EXPECT_TRUE(result_);
    winner_ = "glWindowed";
    setConfigKey("RENDER_DISABLE_METAL", "true");
    EXPECT_EQ(run([&] { return windowed(kBoth); }), Calls{"glWindowed"});
    EXPECT_TRUE(result_) << "0xA with Metal disabled: the Apple OpenGL backend";
}

TEST_F(MacBackendSelectionTest, HeadsetSearchSendsOneMessage)
{
    // The level follows the outcome: Debug when a backend is made, Warning when none is. In the
    // last row the screen is found but the factory refuses, so the text holds both "Extended
    // display found" and "No suitable backend found".
    const struct {
        const char* name;
        FlagSet<DisplayMode> modes;
        FlagSet<GraphicsAPI> apis;
        bool force;
        bool screen;
        const char* disabledKey;
        std::string winner;
        Calls calls;
        LogLevel level;
        std::string text;
    } cases[] = {
        {"direct only", kDirect, kBoth, false, false, nullptr, "", {}, LogLevel::Warning,
         "[RNDR] Acquiring rendering backend (1, 10)...\nNot searching for extended displays\nNo suitable backend found"},
        {"forced", kDirect, kBoth, true, false, nullptr, "", {}, LogLevel::Warning,
         "[RNDR] Forcibly acquiring rendering backend (1, 10)...\nNot searching for extended displays\n"
         "No suitable backend found"},
        {"extended, no screen", kExtended, kBoth, false, false, nullptr, "", {}, LogLevel::Warning,
         "[RNDR] Acquiring rendering backend (2, 10)...\nLooking for HMD Screen\nNo extended display found\n"
         "No suitable backend found"},
        {"extended, Metal", kExtended, kBoth, false, true, nullptr, "metalExtended", {"metalExtended"},
         LogLevel::Debug,
         "[RNDR] Acquiring rendering backend (2, 10)...\nLooking for HMD Screen\n  Screen miss: desk\n"
         "  Screen match: headset\nExtended display found"},
        {"extended, Metal disabled", kExtended, kBoth, false, true, "RENDER_DISABLE_METAL", "glExtended",
         {"glExtended"}, LogLevel::Debug,
         "[RNDR] Acquiring rendering backend (2, 10)...\nLooking for HMD Screen\n  Screen miss: desk\n"
         "  Screen match: headset\nExtended display found"},
        {"extended, OpenGL refuses", kExtended, kGL, false, true, nullptr, "", {"glExtended"}, LogLevel::Warning,
         "[RNDR] Acquiring rendering backend (2, 8)...\nLooking for HMD Screen\n  Screen miss: desk\n"
         "  Screen match: headset\nExtended display found\nNo suitable backend found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.screen)
            useHeadsetScreen();
        else
            MacStandIn::setScreens({});
        if (c.disabledKey)
            setConfigKey(c.disabledKey, "true");
        winner_ = c.winner;
        log_.clear();
        EXPECT_EQ(run([&] { return hmd(c.modes, c.apis, c.force); }), c.calls);
        EXPECT_EQ(static_cast<bool>(result_), !c.winner.empty());
        const Lines logs = searchLogs();
        // An assertion that ends the test, because the lines below index the first message.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].first, c.level);
        EXPECT_EQ(logs[0].second, c.text);
        // The backend and the window are released before the next case changes the screens.
        result_.reset();
        keptWindow_.reset();
        if (c.disabledKey)
            setConfigKey(c.disabledKey, nullptr);
    }
}

TEST_F(MacBackendSelectionTest, AnUnusedHeadsetWindowIsDestroyed)
{
    useHeadsetScreen();
    // Found, but no API may use it.
    EXPECT_FALSE(hmd(kExtended, {GraphicsAPI::Vulkan}));
    // Drained before the count, as in TearDown, so that queued window work is not mistaken for a
    // leak.
    MacStandIn::drainMainLoop();
    EXPECT_EQ(MacPlatform::MacWindow::liveCount(), 0);
    // No factory was handed the window, so it was the selection that destroyed it, not the
    // fixture.
    EXPECT_EQ(windowsOffered_, 0);
}

TEST_F(MacBackendSelectionTest, FactoryExceptionLeavesAfterTheMessage)
{
    useHeadsetScreen();
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // This factory leaves the window where it is, so unwinding has to destroy it, which TearDown's
    // count checks.
    macBackendCandidates().makeMetalExtendedBackend = [](auto&&...) -> MacBackendCandidates::Shared {
        throw std::runtime_error("no device");
    };
    EXPECT_EQ(thrownText([&] { hmd(kExtended, kBoth); }), "no device");
    const Lines logs = searchLogs();
    ASSERT_EQ(logs.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The message must
    // be sent although the exception cuts the search short, and must hold what was gathered up to
    // then.
    EXPECT_EQ(logs[0].second.rfind("[RNDR] Acquiring rendering backend (2, 10)...\n", 0), 0u) << logs[0].second;
    EXPECT_NE(logs[0].second.find("Extended display found"), std::string::npos);

    macBackendCandidates().makeMetalBorrowedBackend = [](auto&&...) -> MacBackendCandidates::Shared {
        throw std::runtime_error("cast");
    };
    // The borrowed path has no search message to send first; the exception simply reaches the
    // caller with its text unchanged.
    EXPECT_EQ(thrownText([&] { borrowed(Veyr_GraphicsAPI_Metal); }), "cast") << "the selection catches nothing";
}

} // namespace
