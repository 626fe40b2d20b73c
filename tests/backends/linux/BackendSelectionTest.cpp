// The backend searches over recording candidates: the order each factory tries them in for
// every API set and RENDER_DISABLE_* key, when X is opened, which keys are read, and the
// search log.
#include "render/RecordingBackend.h"

#include "backends/linux/BackendCandidates.h"
#include "common/AppLifecycleManager.h"
#include "common/Config.h"
#include "common/ConfigStore.h"
#include "common/Localization.h"
#include "support/TempHome.h"
#include "support/Thrown.h"
#include "support/ProgramEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// No test here runs an X server; removed before any test runs, so that no X server this machine
// has is found.
[[maybe_unused]] const bool noDisplay = VeyrTest::programEnvironmentRemoved("DISPLAY");

// A switch's text goes into the configuration store; null stores its default, false. Not through
// the environment: the fixture's lifecycle manager runs the log's threads, which may read it.
void setConfigKey(const char* key, const char* value)
{
    Details::configStoreWrite<std::string>(key, value ? value : "false", value == nullptr);
}

const char* const kDisableKeys[] = {"RENDER_DISABLE_VULKAN",     "RENDER_DISABLE_OPENGL", "RENDER_DISABLE_OPENGL_EGL",
                                    "RENDER_DISABLE_OPENGL_GLX", "RENDER_DISABLE_DRM",    "RENDER_DISABLE_DX11",
                                    "RENDER_DISABLE_METAL"};

const FlagSet<GraphicsAPI> kBoth{GraphicsAPI::Vulkan, GraphicsAPI::OpenGL};
const FlagSet<GraphicsAPI> kGL{GraphicsAPI::OpenGL};
const FlagSet<GraphicsAPI> kVK{GraphicsAPI::Vulkan};
const FlagSet<DisplayMode> kDirect{DisplayMode::Direct};
const FlagSet<DisplayMode> kExtended{DisplayMode::Extended};

// Public: the case table's lambdas call into it.
class BackendSelectionTest : public ::testing::Test {
public:
    void SetUp() override
    {
        for (const char* key : kDisableKeys)
            setConfigKey(key, nullptr);
        Config<ConfigKeys::disableVulkan>::value();
        VeyrTest::firstConfigLoadReport(log_);
        log_.clear();

        saved_ = backendCandidates();
        BackendCandidates& c = backendCandidates();
        c.connectToX = [this] {
            calls_.push_back("connectToX");
            return display_;
        };
        // Each candidate records its call (with the display it got, when it takes one) and makes
        // the backend named in winner_, if it is the one.
        auto shared = [this](const std::string& name) {
            return [this, name](auto&&... args) -> BackendCandidates::Shared {
                record(name, args...);
                return name == winner_ ? std::make_shared<VeyrTest::RecordingBackend>(alm_, BackendType::NonHMD) : nullptr;
            };
        };
        auto unique = [this](const std::string& name) {
            return [this, name](auto&&... args) -> BackendCandidates::Unique {
                record(name, args...);
                return name == winner_ ? std::make_unique<VeyrTest::RecordingBackend>(alm_, BackendType::NonHMD) : nullptr;
            };
        };
        c.makeVulkanBorrowedBackend_Xcb = shared("vkBorrowedXcb");
        c.makeVulkanBorrowedBackend_Xlib = shared("vkBorrowedXlib");
        c.makeVulkanHMDBackend_Xcb = shared("vkDirectXcb");
        c.makeVulkanHMDBackend_Xlib = shared("vkDirectXlib");
        c.makeVulkanExtendedBackend_Xcb = shared("vkExtendedXcb");
        c.makeVulkanExtendedBackend_Xlib = shared("vkExtendedXlib");
        c.makeVulkanWindowedBackend_Xcb = shared("vkWindowedXcb");
        c.makeVulkanWindowedBackend_Xlib = shared("vkWindowedXlib");
        c.makeVulkanNoDisplayBackend_Xcb = shared("vkHeadlessXcb");
        c.makeVulkanNoDisplayBackend_Xlib = shared("vkHeadlessXlib");
        c.makeEGLDRMBackend = unique("eglDrm");
        c.makeEGLXExtendedBackend = unique("eglXExtended");
        c.makeGLXExtendedBackend = unique("glxExtended");
        c.makeEGLXBackend = unique("eglX");
        c.makeGLXBackend = unique("glx");
        c.makeEGLNoDisplayBackend = unique("eglHeadless");
        c.createOnExtendedHMD = [this](const LocalizedString&, const HmdDisplayInfo&, IWindow::LogCallback line) {
            calls_.push_back("probe");
            if (!probeLine_.empty())
                line(LogLevel::Error) << probeLine_;
            return probeFinds_ ? std::make_unique<VeyrTest::RecordingWindow>(glm::ivec2(1, 1), probeWindowDestroyed_)
                               : nullptr;
        };
    }
    void TearDown() override
    {
        backendCandidates() = saved_;
        for (const char* key : kDisableKeys)
            setConfigKey(key, nullptr);
    }

    // "name", "name display", "name display Direct", "name display false"...
    template <class... Args>
    void record(const std::string& name, Args&&... args)
    {
        std::string text = name;
        (describe(text, args), ...);
        calls_.push_back(text);
    }
    void describe(std::string&, AppLifecycleManager&) {}
    void describe(std::string&, const Veyr_CompositorTexture&) {}
    void describe(std::string&, const AdapterId&) {}
    void describe(std::string&, const WindowCreateParams&) {}
    void describe(std::string&, const std::string&) {}
    void describe(std::string&, const HmdDisplayInfo& info) { EXPECT_EQ(info.names.at(0), "VEYR VR"); }
    void describe(std::string& text, const BackendCandidates::Display& d) { text += d == display_ ? " X" : " noX"; }
    void describe(std::string& text, BackendType t) { text += " " + stringForEnumImpl(t); }
    void describe(std::string& text, bool fullscreen) { text += fullscreen ? " fullscreen" : " windowed"; }

    std::vector<std::string> search(const std::function<std::shared_ptr<IRenderingBackend>()>& factory)
    {
        calls_.clear();
        result_ = factory();
        return calls_;
    }
    std::shared_ptr<IRenderingBackend> hmd(FlagSet<DisplayMode> modes, FlagSet<GraphicsAPI> apis, bool force = false)
    {
        return IRenderingBackend::createHMDBackend(alm_, LocalizedString("title"), modes, apis, force, {});
    }
    std::shared_ptr<IRenderingBackend> windowed(FlagSet<GraphicsAPI> apis)
    {
        return IRenderingBackend::createWindowedBackend(alm_, WindowCreateParams{}, apis, {});
    }
    std::shared_ptr<IRenderingBackend> headless(FlagSet<GraphicsAPI> apis)
    {
        return IRenderingBackend::createNoDisplayBackend(alm_, AdapterId(), apis);
    }
    // The search log: the one message that starts with the opening line.
    std::vector<std::pair<LogLevel, std::string>> searchLogs() const { return log_.messagesStartingWith("[RNDR] "); }

    VeyrTest::TempHome home_;
    VeyrTest::LogCapture log_;
    AppLifecycleManager alm_{false};
    BackendCandidates saved_;
    int displayObject_ = 0;
    BackendCandidates::Display display_{std::shared_ptr<int>(), reinterpret_cast<XDisplay*>(&displayObject_)};
    std::vector<std::string> calls_;
    std::string winner_;
    std::string probeLine_;
    bool probeFinds_ = false;
    std::shared_ptr<bool> probeWindowDestroyed_ = std::make_shared<bool>(false);
    std::shared_ptr<IRenderingBackend> result_;
};

using Calls = std::vector<std::string>;

TEST_F(BackendSelectionTest, CandidateOrderForEveryFactoryAndKey)
{
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        std::function<std::shared_ptr<IRenderingBackend>(BackendSelectionTest&)> factory;
        Calls expected;
    } cases[] = {
        {"HMD direct", {}, [](auto& t) { return t.hmd(kDirect, kBoth); },
         {"connectToX", "vkDirectXcb X", "vkDirectXlib X", "eglDrm BackendType::Direct"}},
        {"HMD direct, OpenGL only: no X", {}, [](auto& t) { return t.hmd(kDirect, kGL); }, {"eglDrm BackendType::Direct"}},
        {"HMD direct, Vulkan disabled", {{"RENDER_DISABLE_VULKAN", "true"}}, [](auto& t) { return t.hmd(kDirect, kBoth); },
         {"eglDrm BackendType::Direct"}},
        {"HMD direct, OpenGL disabled", {{"RENDER_DISABLE_OPENGL", "true"}}, [](auto& t) { return t.hmd(kDirect, kBoth); },
         {"connectToX", "vkDirectXcb X", "vkDirectXlib X"}},
        {"HMD direct, DRM disabled", {{"RENDER_DISABLE_DRM", "true"}}, [](auto& t) { return t.hmd(kDirect, kBoth); },
         {"connectToX", "vkDirectXcb X", "vkDirectXlib X"}},
        {"HMD extended", {}, [](auto& t) { return t.hmd(kExtended, kBoth); },
         {"connectToX", "vkExtendedXcb X", "vkExtendedXlib X", "eglXExtended X", "glxExtended X", "probe",
          "eglDrm BackendType::Extended"}},
        {"HMD extended, OpenGL only, DRM disabled", {{"RENDER_DISABLE_DRM", "true"}},
         [](auto& t) { return t.hmd(kExtended, kGL); }, {"connectToX", "eglXExtended X", "glxExtended X", "probe"}},
        {"HMD extended, no API", {}, [](auto& t) { return t.hmd(kExtended, {}); }, {"probe"}},
        {"HMD direct and extended: direct first, X once", {}, [](auto& t) { return t.hmd(kDirect | kExtended, kBoth); },
         {"connectToX", "vkDirectXcb X", "vkDirectXlib X", "eglDrm BackendType::Direct", "vkExtendedXcb X",
          "vkExtendedXlib X", "eglXExtended X", "glxExtended X", "probe", "eglDrm BackendType::Extended"}},
        {"HMD no mode", {}, [](auto& t) { return t.hmd({}, kBoth); }, {}},
        {"windowed", {}, [](auto& t) { return t.windowed(kBoth); },
         {"connectToX", "vkWindowedXcb X windowed", "vkWindowedXlib X windowed", "eglX X", "glx X",
          "eglDrm BackendType::NonHMD"}},
        {"windowed, Vulkan only", {}, [](auto& t) { return t.windowed(kVK); },
         {"connectToX", "vkWindowedXcb X windowed", "vkWindowedXlib X windowed"}},
        {"windowed, EGL disabled", {{"RENDER_DISABLE_OPENGL_EGL", "true"}}, [](auto& t) { return t.windowed(kGL); },
         {"connectToX", "glx X"}},
        {"windowed, GLX disabled", {{"RENDER_DISABLE_OPENGL_GLX", "true"}}, [](auto& t) { return t.windowed(kGL); },
         {"connectToX", "eglX X", "eglDrm BackendType::NonHMD"}},
        {"windowed, GLX and DRM disabled", {{"RENDER_DISABLE_OPENGL_GLX", "true"}, {"RENDER_DISABLE_DRM", "true"}},
         [](auto& t) { return t.windowed(kGL); }, {"connectToX", "eglX X"}},
        {"windowed, EGL and GLX disabled: no X", {{"RENDER_DISABLE_OPENGL_EGL", "true"}, {"RENDER_DISABLE_OPENGL_GLX", "true"}},
         [](auto& t) { return t.windowed(kGL); }, {}},
        {"windowed, DirectX and Metal only", {}, [](auto& t) { return t.windowed({GraphicsAPI::DirectX, GraphicsAPI::Metal}); },
         {}},
        {"headless", {}, [](auto& t) { return t.headless(kBoth); }, {"vkHeadlessXcb", "vkHeadlessXlib", "eglHeadless"}},
        {"headless, OpenGL only", {}, [](auto& t) { return t.headless(kGL); }, {"eglHeadless"}},
        {"headless, Vulkan disabled", {{"RENDER_DISABLE_VULKAN", "true"}}, [](auto& t) { return t.headless(kBoth); },
         {"eglHeadless"}},
        {"headless, no API", {}, [](auto& t) { return t.headless({}); }, {}},
        {"borrowed Vulkan", {},
         [](auto& t) {
             return IRenderingBackend::createBackendFromExistingContext(t.alm_, Veyr_CompositorTexture{Veyr_GraphicsAPI_Vulkan});
         },
         {"vkBorrowedXcb", "vkBorrowedXlib"}},
    };
    for (const auto& c : cases) {
        for (const auto& key : c.keys)
            setConfigKey(key.first, key.second);
        EXPECT_EQ(search([&] { return c.factory(*this); }), c.expected) << c.name;
        EXPECT_FALSE(result_) << c.name;
        for (const auto& key : c.keys)
            setConfigKey(key.first, nullptr);
    }
}

TEST_F(BackendSelectionTest, FirstBackendMadeEndsTheSearch)
{
    winner_ = "glxExtended";
    EXPECT_EQ(search([&] { return hmd(kExtended, kBoth); }),
              (Calls{"connectToX", "vkExtendedXcb X", "vkExtendedXlib X", "eglXExtended X", "glxExtended X"}));
    EXPECT_TRUE(result_) << "a uniquely owned OpenGL backend comes back shared";
    const auto logs = searchLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], std::make_pair(LogLevel::Debug, std::string("[RNDR] Acquiring rendering backend (2, 12)...")));

    winner_ = "vkHeadlessXcb";
    EXPECT_EQ(search([&] { return headless(kBoth); }), Calls{"vkHeadlessXcb"});
    EXPECT_TRUE(result_);
}

TEST_F(BackendSelectionTest, KeysReadByEachSearch)
{
    // A text that does not convert is reported at every read, which shows the reads in order.
    for (const char* key : kDisableKeys)
        setConfigKey(key, "perhaps");
    auto reads = [&](const std::function<void()>& f) {
        log_.clear();
        f();
        std::vector<std::string> keys;
        for (const auto& line : log_.messages())
            if (line.second.rfind("Error processing config value: ", 0) == 0)
                keys.push_back(line.second.substr(31, line.second.find(' ', 31) - 31));
        return keys;
    };
    using Keys = std::vector<std::string>;
    const char* const drm = "RENDER_DISABLE_DRM";
    // The headset searches read the DRM key in each mode searched, whether OpenGL is allowed or
    // not: it was read only when OpenGL was.
    const struct {
        const char* name;
        std::function<void(BackendSelectionTest&)> search;
        Keys expected;
    } cases[] = {
        {"headless, no API", [](auto& t) { t.headless({}); }, {}},
        {"windowed, no API", [](auto& t) { t.windowed({}); }, {}},
        {"headless, Vulkan", [](auto& t) { t.headless(kVK); }, {"RENDER_DISABLE_VULKAN"}},
        {"windowed, OpenGL", [](auto& t) { t.windowed(kGL); },
         {"RENDER_DISABLE_OPENGL", "RENDER_DISABLE_OPENGL_EGL", "RENDER_DISABLE_OPENGL_GLX", drm}},
        {"HMD no mode", [](auto& t) { t.hmd({}, kBoth); }, {"RENDER_DISABLE_OPENGL", "RENDER_DISABLE_VULKAN"}},
        {"HMD direct, both", [](auto& t) { t.hmd(kDirect, kBoth); },
         {"RENDER_DISABLE_OPENGL", "RENDER_DISABLE_VULKAN", drm}},
        {"HMD direct, Vulkan", [](auto& t) { t.hmd(kDirect, kVK); }, {"RENDER_DISABLE_VULKAN", drm}},
        {"HMD direct, no API", [](auto& t) { t.hmd(kDirect, {}); }, {drm}},
        {"HMD extended, both", [](auto& t) { t.hmd(kExtended, kBoth); },
         {"RENDER_DISABLE_OPENGL", "RENDER_DISABLE_VULKAN", drm}},
        {"HMD extended, Vulkan", [](auto& t) { t.hmd(kExtended, kVK); }, {"RENDER_DISABLE_VULKAN", drm}},
        {"HMD extended, no API", [](auto& t) { t.hmd(kExtended, {}); }, {drm}},
        {"HMD direct and extended, Vulkan", [](auto& t) { t.hmd(kDirect | kExtended, kVK); },
         {"RENDER_DISABLE_VULKAN", drm, drm}},
        {"HMD direct and extended, no API", [](auto& t) { t.hmd(kDirect | kExtended, {}); }, {drm, drm}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reads([&] { c.search(*this); }), c.expected) << c.name;
}

TEST_F(BackendSelectionTest, SearchLogIsOneMessage)
{
    const struct {
        const char* name;
        FlagSet<DisplayMode> modes;
        bool force;
        std::string probeLine;
        bool probeFinds;
        LogLevel level;
        std::string text;
    } cases[] = {
        {"no mode", {}, false, "", false, LogLevel::Warning,
         "[RNDR] Acquiring rendering backend (0, 12)...\nNot searching for extended displays\nNo suitable backend found"},
        {"forced", kDirect, true, "", false, LogLevel::Warning,
         "[RNDR] Forcibly acquiring rendering backend (1, 12)...\nNot searching for extended displays\n"
         "No suitable backend found"},
        {"probe line at Error", kExtended, false, "VEYR VR: no such monitor", false, LogLevel::Error,
         "[RNDR] Acquiring rendering backend (2, 12)...\nVEYR VR: no such monitor\nNo extended display found\n"
         "No suitable backend found"},
        {"probe finds a display", kExtended, false, "", true, LogLevel::Warning,
         "[RNDR] Acquiring rendering backend (2, 12)...\nExtended display found\nNo suitable backend found"},
    };
    for (const auto& c : cases) {
        probeLine_ = c.probeLine;
        probeFinds_ = c.probeFinds;
        log_.clear();
        EXPECT_FALSE(hmd(c.modes, kBoth, c.force)) << c.name;
        const auto logs = searchLogs();
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0].first, c.level) << c.name;
        EXPECT_EQ(logs[0].second, c.text) << c.name;
    }
    EXPECT_TRUE(*probeWindowDestroyed_) << "the probe's window is not kept";
}

TEST_F(BackendSelectionTest, CandidateExceptionPassesThroughAfterTheLog)
{
    backendCandidates().makeVulkanHMDBackend_Xlib = [](auto&&...) -> BackendCandidates::Shared {
        throw std::runtime_error("driver exploded");
    };
    EXPECT_EQ(thrownText([&] { hmd(kDirect, kBoth); }), "driver exploded");
    const auto logs = searchLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].second, "[RNDR] Acquiring rendering backend (1, 12)...");
}

TEST_F(BackendSelectionTest, BorrowedBackendLinesAndSilence)
{
    auto borrowed = [&](Veyr_GraphicsAPI api) {
        log_.clear();
        calls_.clear();
        EXPECT_FALSE(IRenderingBackend::createBackendFromExistingContext(alm_, Veyr_CompositorTexture{api}));
        EXPECT_TRUE(calls_.empty());
        return log_.messages();
    };
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    EXPECT_EQ(borrowed(Veyr_GraphicsAPI_OpenGL), (Lines{{LogLevel::Error, "No suitable gl borrowed backend"}}));
    setConfigKey("RENDER_DISABLE_OPENGL", "true");
    EXPECT_EQ(borrowed(Veyr_GraphicsAPI_OpenGL),
              (Lines{{LogLevel::Error, "Submission texture is OpenGL but OpenGL is disabled by config"}}));
    setConfigKey("RENDER_DISABLE_VULKAN", "true");
    EXPECT_EQ(borrowed(Veyr_GraphicsAPI_Vulkan),
              (Lines{{LogLevel::Error, "Submission texture is Vulkan but Vulkan is disabled by config"}}));
    EXPECT_EQ(borrowed(Veyr_GraphicsAPI_DirectX), Lines{});
    EXPECT_EQ(borrowed(Veyr_GraphicsAPI_Metal), Lines{});
    EXPECT_EQ(borrowed(static_cast<Veyr_GraphicsAPI>(9)), Lines{});
}

// Beyond the Vulkan layer's borrowed and no-display entries (tried on lavapipe by their own
// tests), the defaults make nothing yet without an X server: the Vulkan and EGL window entries
// need one (they are tried under Xvfb by theirs), and the EGL headless entry finds no platform
// without one either (tried on the surfaceless platform by its own). The DRM entry is kept out:
// on a machine with a GPU it would light a real display (it is tried through a fake DRM layer
// by its own tests).
TEST_F(BackendSelectionTest, NoBackendCanBeMadeYet)
{
    // The default connection is the real one: without a server to find it opens nothing (DISPLAY
    // is gone for the whole program, below).
    backendCandidates() = BackendCandidates::defaults();
    backendCandidates().makeEGLDRMBackend = [](AppLifecycleManager&, const HmdDisplayInfo&, BackendType) {
        return BackendCandidates::Unique();
    };
    backendCandidates().makeVulkanBorrowedBackend_Xcb = [](AppLifecycleManager&, const Veyr_CompositorTexture&) {
        return BackendCandidates::Shared();
    };
    backendCandidates().makeVulkanNoDisplayBackend_Xcb = [](AppLifecycleManager&, const AdapterId&) {
        return BackendCandidates::Shared();
    };
    EXPECT_FALSE(windowed(kBoth));
    EXPECT_FALSE(headless(kBoth));
    EXPECT_FALSE(hmd(kDirect | kExtended, kBoth));
    EXPECT_FALSE(IRenderingBackend::createBackendFromExistingContext(alm_, Veyr_CompositorTexture{Veyr_GraphicsAPI_Vulkan}));
    EXPECT_EQ(log_.count("No X display available."), 2u) << "once per search that needs X";
    EXPECT_TRUE(log_.contains(LogLevel::Debug, "No X display available."));
}

} // namespace
