// ctest-labels: threads
// The panel search and mode set over fake DRM devices: which connector, mode, CRTC and plane
// is taken, what the device is asked to do with them, and what a failure leaves behind.
#include "platform/linux/DrmScreen.h"

#include "common/AppLifecycleManager.h"
#include "common/ConfigStore.h"
#include "common/SysErr.h"
#include "render/HmdDisplayInfo.h"

#include "common/SettledLog.h"
#include "support/FakeDrmDevice.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace Veyr;
using VeyrTest::drmMode;
using VeyrTest::FakeDrmAtomicProperty;
using VeyrTest::FakeDrmConnector;
using VeyrTest::FakeDrmDevice;
using VeyrTest::FakeDrmEncoder;
using VeyrTest::FakeDrmPlane;
using VeyrTest::FakeDrmTopology;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;
using Settings = std::map<std::string, std::string>;
// Expected lines pair one of these levels with a text and are compared as a pair, so a right text
// logged at the wrong level does not match.
constexpr LogLevel D = LogLevel::Debug;
constexpr LogLevel E = LogLevel::Error;

// Configuration for one scope, through the store as text: the listener's and the log's threads
// run while a test changes it, and may read the environment. Each key's default goes back after.
class ScopedEnv {
public:
    // Takes the values by copy and keeps them, because the destructor walks the same keys to know
    // which ones to put back. An empty map writes nothing, neither here nor at the end.
    explicit ScopedEnv(std::map<std::string, std::string> values) : values_(std::move(values))
    {
        for (const auto& v : values_)
            Details::configStoreWrite<std::string>(v.first.c_str(), v.second, false);
    }
    ~ScopedEnv()
    {
        // What goes back is the default listed here, not the value found on entry, so an inner
        // scope on the same key would wipe out the setting of an outer one.
        static const std::map<std::string, std::string> defaults{{"RENDER_DRM_DEBUG", "false"},
                                                                 {"RENDER_DRM_EGL_STREAMS_MODE", "0"},
                                                                 {"RENDER_DRM_MODESET_MODE", "0"},
                                                                 {"RENDER_DRM_PREFILL_DUMB_BUFFER", "false"}};
        // A key that is absent from the table makes at() throw, and an exception leaving a
        // destructor ends the process. A test that sets a further key must add its default above
        // first.
        for (const auto& v : values_)
            Details::configStoreWrite<std::string>(v.first.c_str(), defaults.at(v.first), true);
    }

private:
    std::map<std::string, std::string> values_;
};

// Takes the headset's own landscape size; the panel mode that fits it has the sides swapped, so
// display(2560, 1440) goes with drmMode(1440, 2560). The fixed name shows up in the first debug
// line that DebugSettingListsTheWalk expects.
HmdDisplayInfo display(int width, int height) { return HmdDisplayInfo{{"VEYR HMD"}, {width, height}}; }

// The lines of the search itself: the listener's, which come from its own thread, are left out.
Lines searchLines(const VeyrTest::LogCapture& log)
{
    // Works on a copy, so the log goes on collecting while the lines are filtered.
    Lines lines = log.messages();
    // Listeners of earlier cases may still be starting or ending, and their lines can land between
    // those of the search at any point. Dropping them by prefix and by exact text keeps the
    // remaining order, which lets tests compare whole lists.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const auto& l) { return l.second.rfind("DRM FD thread", 0) == 0 ||
                                                          l.second == "Starting DRM listener thread"; }),
                lines.end());
    return lines;
}

bool hasLine(const Lines& lines, LogLevel level, const std::string& text)
{
    // Matches level and full text, wherever the line stands; order and repeats are not looked at.
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
}

bool anyLineStarts(const Lines& lines, const std::string& prefix)
{
    // rfind with position 0 can match at the very start only, so a prefix found later in a line
    // does not count. The level is ignored, which makes an absence check cover debug and error
    // lines alike.
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.second.rfind(prefix, 0) == 0; });
}

// The connector, CRTC and plane a successful atomic mode set named.
struct Lit {
    // Zero stands for not named in the commit; the fake's objects have ids such as 41, 31 and 61.
    uint32_t connector = 0, crtc = 0, plane = 0;
};
// Works the three objects out from the property names of the last commit. In one that sets MODE_ID
// on 31, CRTC_ID on 41, then FB_ID and CRTC_ID on 61, the CRTC is 31, the plane 61 and the
// connector 41.
Lit litBy(const FakeDrmDevice& fake)
{
    Lit lit;
    // A legacy mode set is recorded in setCrtcs and not here, so without any commit the three ids
    // stay 0 and back() is not called on an empty vector.
    if (fake.commits.empty())
        return lit;
    for (const auto& p : fake.commits.back().properties) {
        if (p.name == "MODE_ID")
            lit.crtc = p.objectId;
        else if (p.name == "FB_ID")
            lit.plane = p.objectId;
    }
    // CRTC_ID is set on the connector and on the plane as well. A second pass, run once the plane
    // is known, tells them apart whatever order the properties were added in.
    for (const auto& p : fake.commits.back().properties)
        if (p.name == "CRTC_ID" && p.objectId != lit.plane)
            lit.connector = p.objectId;
    return lit;
}

class DrmScreenTest : public ::testing::Test {
protected:
    DrmScreenTest() { log.clear(); } // the manager's greeting

    // Must stay declared before alm: members are destroyed in reverse order, so the listeners that
    // alm joins can still write their last lines into a living log. It also means the log is
    // already there when alm is constructed.
    VeyrTest::SettledLog log;
    // Joins the listeners at the end of each test, after the test's DrmInfo values are gone.
    AppLifecycleManager alm{false};
};

// Checks each row from two sides: what the fake device was asked to do, and what the caller's
// DrmInfo says afterwards.
TEST_F(DrmScreenTest, SearchTakesTheFirstFittingConnectorModeCrtcAndPlane)
{
    // The mask has a bit for each of the two CRTCs, so this plane could drive either one and its
    // type is the sole reason to pass over it. The unreadable plane has the same mask for the same
    // reason.
    FakeDrmPlane overlay{62, 0b11};
    overlay.type = DRM_PLANE_TYPE_OVERLAY;
    FakeDrmPlane unreadable{63, 0b11};
    unreadable.readable = false;
    // Has a fitting mode and an encoder, so nothing but its connection state can rule it out. Were
    // that state ignored, connector 40 would be lit instead of 41.
    FakeDrmConnector disconnected{40, {drmMode(1440, 2560)}, {51}};
    disconnected.connection = DRM_MODE_DISCONNECTED;

    // Rows that expect no mode set fill the ids, sizes and period with zeros, which are not
    // compared; the loop then checks that the device and the DrmInfo were left alone.
    struct Case {
        const char* name;
        FakeDrmTopology topology;
        HmdDisplayInfo hmd;
        bool nonHmd;
        std::map<std::string, std::string> config;
        bool found;
        // Of the lit combination:
        uint32_t connector, crtc, plane, width, height;
        // Microseconds per frame, rounded down: 1000000 / 60 gives 16666 and 1000000 / 90 gives
        // 11111. A mode with refresh 0 gives 0 and must not lead to a division by zero.
        int64_t framePeriod;
        Lines present; // "%fd" stands for the device's descriptor
        std::vector<std::string> absentPrefixes;
    };
    auto single = FakeDrmTopology::single;
    // The headset is wider than high, while the modes that fit it are 1440x2560. In the first row
    // mode 0 has the headset's size unrotated and is even the preferred one, yet mode 1 is taken.
    const HmdDisplayInfo hmd = display(2560, 1440);
    // Numbers in the log texts are positions in the device's lists, not object ids: "connector 0:
    // 1" is the first connector's second mode, while the id columns hold 41, 31 and 61. The
    // present lines may come in any order and among others.
    const Case cases[] = {
        {"headset panel scans out rotated", single({drmMode(2560, 1440, 60, true), drmMode(1440, 2560)}), hmd,
         false, {}, true, 41, 31, 61, 1440, 2560, 16666, {{D, "Found a matching DRM mode on connector 0: 1 1440x2560"}}, {}},
        {"non-headset takes any other mode", single({drmMode(2560, 1440, 60, true), drmMode(1440, 2560)}), hmd,
         true, {}, true, 41, 31, 61, 2560, 1440, 16666, {{D, "Found a matching DRM mode on connector 0: 0 2560x1440"}}, {}},
        {"preferred second fitting mode wins", single({drmMode(1440, 2560, 60), drmMode(1440, 2560, 90, true)}), hmd,
         false, {}, true, 41, 31, 61, 1440, 2560, 11111, {{D, "Found a matching DRM mode on connector 0: 1 1440x2560"}}, {}},
        {"first fitting mode without a preferred one", single({drmMode(1440, 2560, 90), drmMode(1440, 2560, 60)}),
         hmd, false, {}, true, 41, 31, 61, 1440, 2560, 11111, {}, {}},
        {"unsized display takes the preferred mode", single({drmMode(1920, 1080), drmMode(1280, 720, 0, true)}),
         display(0, 0), false, {}, true, 41, 31, 61, 1280, 720, 0, {}, {}},
        {"unsized display takes the first mode", single({drmMode(1920, 1080), drmMode(1280, 720)}), display(0, 1440),
         false, {}, true, 41, 31, 61, 1920, 1080, 16666, {}, {}},
        {"unsized display fits no non-headset mode", single({drmMode(1920, 1080, 60, true)}), display(0, 0), true,
         {{"RENDER_DRM_DEBUG", "true"}}, false, 0, 0, 0, 0, 0, 0,
         {{D, "Skipping connector 0: 1 which has no matching modes"}, {D, "Failed to KMS the DRM"}}, {}},
        {"nothing fits", single({drmMode(1920, 1080, 60, true)}), hmd, false, {}, false, 0, 0, 0, 0, 0, 0,
         {{D, "Failed to KMS the DRM"}}, {"Skipping connector"}},
        {"disconnected connector passed over quietly",
         [&] {
             // Inserted in front, so the usable connector moves to position 1 in the log although
             // its id is still 41. Debugging is off in this row, hence neither a skipping nor a
             // processing line may appear.
             auto t = single({drmMode(1440, 2560)});
             t.connectors.insert(t.connectors.begin(), disconnected);
             return t;
         }(),
         hmd, false, {}, true, 41, 31, 61, 1440, 2560, 16666,
         {{D, "Found a matching DRM mode on connector 1: 0 1440x2560"}}, {"Skipping connector", "Processing connector"}},
        {"connectors without connection, modes or encoders named when debugging",
         [&] {
             // Three connectors that each lack one thing come first: 40 is not connected, 42 has
             // no modes and 43 has no encoders. The usable one is then number 3, and each skip
             // line shows the count or state that ruled the connector out.
             auto t = single({drmMode(1440, 2560)});
             t.connectors.insert(t.connectors.begin(),
                                 {disconnected, FakeDrmConnector{42, {}, {51}}, FakeDrmConnector{43, {drmMode(1440, 2560)}, {}}});
             return t;
         }(),
         hmd, false, {{"RENDER_DRM_DEBUG", "true"}}, true, 41, 31, 61, 1440, 2560, 16666,
         {{D, "Skipping connector 0: connection=2 1modes, 1 encoders"},
          {D, "Skipping connector 1: connection=1 0modes, 1 encoders"},
          {D, "Skipping connector 2: connection=1 1modes, 0 encoders"},
          {D, "Found a matching DRM mode on connector 3: 0 1440x2560"}},
         {}},
        {"the first listed encoder, not the current one",
         [&] {
             // The two encoders lead to different CRTCs, which makes the choice visible: 52 has
             // mask 0b10 and reaches only the second CRTC, 32, whereas the current encoder 51
             // would have led to 31. Plane 64 is added because CRTC 32 needs a primary plane that
             // can drive it.
             auto t = single({drmMode(1440, 2560)});
             t.connectors[0].encoders = {52, 51};
             t.connectors[0].currentEncoder = 51;
             t.encoders.push_back(FakeDrmEncoder{52, 0b10});
             t.planes.push_back(FakeDrmPlane{64, 0b10});
             return t;
         }(),
         hmd, false, {}, true, 41, 32, 64, 1440, 2560, 16666,
         {{D, "Skipping crt 0because it's not in the encoder list 2"}}, {}},
        {"CRTCs the encoder cannot drive are passed over",
         [&] {
             // Bit n of the mask stands for the CRTC at position n. 0b110, logged as 6, shuts out
             // position 0 and allows 32 and 33; the walk stops at the first allowed one, so
             // position 2 gets no skip line. The plane's mask 0b111 allows all three and has no
             // say in the choice.
             auto t = single({drmMode(1440, 2560)});
             t.crtcs.push_back({33, {}});
             t.encoders[0].possibleCrtcs = 0b110;
             t.planes = {FakeDrmPlane{61, 0b111}};
             return t;
         }(),
         hmd, false, {}, true, 41, 32, 61, 1440, 2560, 16666,
         {{D, "Skipping crt 0because it's not in the encoder list 6"}}, {"Skipping crt 1", "Skipping crt 2"}},
        {"overlays, planes for another CRTC and unreadable planes are passed over",
         [&] {
             // The order gives the positions in the log: the overlay is 0:0, the plane for the
             // other CRTC 0:1, the unreadable one 0:2 and the usable one 0:3. A plane that cannot
             // be read costs an error line but does not end the search. The row also shows that
             // "T" is accepted as true.
             auto t = single({drmMode(1440, 2560)});
             t.planes = {overlay, FakeDrmPlane{65, 0b10}, unreadable, FakeDrmPlane{61, 0b01}};
             return t;
         }(),
         hmd, false, {{"RENDER_DRM_DEBUG", "T"}}, true, 41, 31, 61, 1440, 2560, 16666,
         {{D, "Skipping plane 0:0 because it's not the primary plane"},
          {D, "Skipping plane 0:1 because it doesn't match our crt"},
          {E, "drmModeGetPlane failed: %fd 63"},
          {D, "Plane 0:3 seems fine, will attempt to to modeset"}},
         {}},
        {"no plane can drive the CRTC",
         [&] {
             // Neither plane will do, one for its type and one for its mask. That counts as
             // nothing found and returns false; it does not throw.
             auto t = single({drmMode(1440, 2560)});
             t.planes = {overlay, FakeDrmPlane{65, 0b10}};
             return t;
         }(),
         hmd, false, {}, false, 0, 0, 0, 0, 0, 0, {{D, "Failed to KMS the DRM"}}, {}},
        {"no atomic mode setting",
         [&] {
             // The refusal ends the call before the search, so its own line is logged and the
             // closing "Failed to KMS" line is not.
             auto t = single({drmMode(1440, 2560)});
             t.clientCapResults[DRM_CLIENT_CAP_ATOMIC] = -22;
             return t;
         }(),
         hmd, false, {}, false, 0, 0, 0, 0, 0, 0, {{D, "Atomic mode setting not available: -22"}},
         {"Failed to KMS"}},
        {"no atomic mode setting, even for a legacy mode set",
         [&] {
             // Setting 2 asks for a mode set that makes no atomic commit, but the capability is
             // requested before that setting matters, so a refusal still ends the call.
             auto t = single({drmMode(1440, 2560)});
             t.clientCapResults[DRM_CLIENT_CAP_ATOMIC] = -95;
             return t;
         }(),
         hmd, false, {{"RENDER_DRM_MODESET_MODE", "2"}}, false, 0, 0, 0, 0, 0, 0,
         {{D, "Atomic mode setting not available: -95"}}, {}},
        {"universal planes refused",
         [&] {
             // Unlike the atomic capability, this one may be refused: the error is logged and the
             // search goes on to light the panel.
             auto t = single({drmMode(1440, 2560)});
             t.clientCapResults[DRM_CLIENT_CAP_UNIVERSAL_PLANES] = -22;
             return t;
         }(),
         hmd, false, {}, true, 41, 31, 61, 1440, 2560, 16666,
         {{E, "Failed to set DRM_CLIENT_CAP_UNIVERSAL_PLANES: -22"}}, {}},
    };

    // The rows share one lifecycle manager, while device, hook and settings are new for each. The
    // declaration order inside the loop matters: info is released first, while the hook and the
    // fake are still in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ScopedEnv env(c.config);
        FakeDrmDevice fake(c.topology);
        DrmApiHook hook(fake);
        DrmInfo info = fake.openedInfo();
        // Read before the call, because some expected texts contain the descriptor, whose number
        // differs from run to run.
        const int fd = info.device->fd();
        DRMBufferType bufferType = DRMBufferType::EGLStreams;

        EXPECT_EQ(findAndOpenDRMScreen(alm, info, c.hmd, bufferType, c.nonHmd), c.found);

        const Lines lines = searchLines(log);
        // Takes each line by value, since the placeholder is replaced in the copy and the table is
        // const. With descriptor 7, "drmModeGetPlane failed: %fd 63" becomes "drmModeGetPlane
        // failed: 7 63".
        for (auto line : c.present) {
            const auto at = line.second.find("%fd");
            if (at != std::string::npos)
                line.second.replace(at, 3, std::to_string(fd));
            EXPECT_TRUE(hasLine(lines, line.first, line.second)) << line.second;
        }
        for (const auto& prefix : c.absentPrefixes)
            EXPECT_FALSE(anyLineStarts(lines, prefix)) << prefix;
        // Stands outside the branches below on purpose: nothing may be left live after a refused
        // or fruitless search either.
        EXPECT_EQ(fake.liveRecords(), std::vector<std::string>{});
        // The rows that find a mode leave the mode set setting at its default, and the commit is
        // not made to fail, so litBy has an atomic commit to read.
        if (c.found) {
            const Lit lit = litBy(fake);
            EXPECT_EQ(lit.connector, c.connector);
            EXPECT_EQ(lit.crtc, c.crtc);
            EXPECT_EQ(lit.plane, c.plane);
            // The plane reported to the caller must be the one named in the commit, as later users
            // of the DrmInfo know the plane by this id alone.
            EXPECT_EQ(info.planeId, c.plane);
            EXPECT_EQ(info.displayWidth, c.width);
            EXPECT_EQ(info.displayHeight, c.height);
            EXPECT_EQ(info.framePeriod.count(), c.framePeriod);
            EXPECT_NE(info.killSignalOwner, nullptr);
        } else {
            // Finding nothing must be free of side effects: no mode blob, no atomic request and no
            // legacy call. Both counts in the sum are unsigned, so a total of 0 means that both
            // are 0.
            EXPECT_TRUE(fake.blobs.empty());
            EXPECT_EQ(fake.atomicRequestsMade + fake.setCrtcs.size(), 0u);
            EXPECT_EQ(info.planeId, 0u);
            // Without a mode set no listener is started, so there is no owner to end one.
            EXPECT_EQ(info.killSignalOwner, nullptr);
        }
    }
}

// The mode record goes to the kernel whole; the dumb buffer is 32 bpp at depth 24; the atomic
// request holds the thirteen properties and nothing else.
TEST_F(DrmScreenTest, AtomicModeSetLightsTheWholeModeWithADumbFramebuffer)
{
    // The fitting mode is the second one and has its own refresh rate, so sending the first mode
    // or a default rate would show up in the blob and in the frame period.
    FakeDrmDevice fake(FakeDrmTopology::single({drmMode(2560, 1440), drmMode(1440, 2560, 90)}));
    DrmApiHook hook(fake);
    DrmInfo info = fake.openedInfo();
    const int fd = info.device->fd();
    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));

    const drmModeModeInfo mode = drmMode(1440, 2560, 90);
    ASSERT_EQ(fake.blobs.size(), 1u);
    // The size of the kernel's mode record: 4 bytes of clock, ten 16-bit timing fields, three
    // 32-bit fields and a 32-byte name, 4 + 20 + 12 + 32 = 68. The size is asserted first so that
    // the comparison cannot read past the stored bytes.
    ASSERT_EQ(fake.blobs[0].bytes.size(), 68u);
    EXPECT_EQ(std::memcmp(fake.blobs[0].bytes.data(), &mode, 68), 0);

    ASSERT_EQ(fake.dumbCreates.size(), 1u);
    EXPECT_EQ(fake.dumbCreates[0].width, 1440u);
    EXPECT_EQ(fake.dumbCreates[0].height, 2560u);
    EXPECT_EQ(fake.dumbCreates[0].bpp, 32u);
    EXPECT_EQ(fake.dumbCreates[0].flags, 0u);
    ASSERT_EQ(fake.framebuffers.size(), 1u);
    const auto& fb = fake.framebuffers[0];
    // The pitch is in bytes, 1440 pixels of 4 bytes, or 5760 per row. 801 is the handle the fake
    // gave the dumb buffer, which ties the framebuffer to that buffer.
    EXPECT_EQ(std::make_tuple(fb.width, fb.height, int(fb.depth), int(fb.bpp), fb.pitch, fb.handle),
              std::make_tuple(1440u, 2560u, 24, 32, 1440u * 4, 801u));
    // Prefilling is off by default, and then the buffer is not mapped at all.
    EXPECT_TRUE(fake.mappings.empty());

    ASSERT_EQ(fake.commits.size(), 1u);
    // Equality, not a bit test: the kernel needs this flag for a commit that changes the mode, and
    // a further flag would turn it into a test run, a non-blocking commit or one that asks for an
    // event. The null user data fits that, as no completion is expected.
    EXPECT_EQ(fake.commits[0].flags, uint32_t(DRM_MODE_ATOMIC_ALLOW_MODESET));
    EXPECT_EQ(fake.commits[0].userData, nullptr);
    const uint32_t blob = fake.blobs[0].id;
    const uint64_t fbId = fb.id;
    // The SRC sizes are 16.16 fixed point, so 1440 becomes 1440 * 65536 = 94371840, while the CRTC
    // sizes are whole pixels. CRTC_ID appears twice because the connector and the plane are each
    // bound to CRTC 31. As the vectors are compared whole, the order of the properties counts too.
    EXPECT_EQ(fake.commits[0].properties, (std::vector<FakeDrmAtomicProperty>{
                                              {31, "MODE_ID", blob},
                                              {31, "ACTIVE", 1},
                                              {41, "CRTC_ID", 31},
                                              {61, "SRC_X", 0},
                                              {61, "SRC_Y", 0},
                                              {61, "SRC_W", 1440ull << 16},
                                              {61, "SRC_H", 2560ull << 16},
                                              {61, "CRTC_X", 0},
                                              {61, "CRTC_Y", 0},
                                              {61, "CRTC_W", 1440},
                                              {61, "CRTC_H", 2560},
                                              {61, "FB_ID", fbId},
                                              {61, "CRTC_ID", 31},
                                          }));
    EXPECT_TRUE(fake.setCrtcs.empty());
    EXPECT_EQ(fake.countCalls("atomicFree"), 1u);
    EXPECT_EQ(fake.liveRecords(), std::vector<std::string>{});

    // Compares the complete list, so any additional line logged without the debug setting fails
    // here.
    EXPECT_EQ(searchLines(log),
              (Lines{{D, "Found a matching DRM mode on connector 0: 1 1440x2560"},
                     {D, "Skipping plane 0:0 because it's not the primary plane"},
                     {D, "Using GBM because because nvidia-drm was not detected: fakedrm"},
                     {D, "CREATE GB 1440  2560"},
                     {D, "Attempting DRM modeset: fd=" + std::to_string(fd) + ", planeId=61, connectorId=41, crtcId=31 modeId=" +
                             std::to_string(blob) + " fbId=" + std::to_string(fbId) + " res=1440x2560 refresh=90, conf=0"}}));
    // The call went in with EGLStreams; the driver name "fakedrm" made it choose GBM and write
    // that back to the caller.
    EXPECT_EQ(bufferType, DRMBufferType::GBM);
    EXPECT_EQ(info.framePeriod.count(), 11111);
    // The mode set leaves the present function empty.
    EXPECT_FALSE(info.presentFunction);
}

TEST_F(DrmScreenTest, PrefillPaintsEveryByteOfTheMappedBufferGrey)
{
    ScopedEnv env(Settings{{"RENDER_DRM_PREFILL_DUMB_BUFFER", "true"}});
    FakeDrmDevice fake(FakeDrmTopology::single({drmMode(1440, 2560)}));
    DrmApiHook hook(fake);
    DrmInfo info = fake.openedInfo();
    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));

    ASSERT_EQ(fake.dumbMaps.size(), 1u);
    // The map request must name the buffer that was created, 801, or some other memory would be
    // painted.
    EXPECT_EQ(fake.dumbMaps[0].handle, 801u);
    ASSERT_EQ(fake.mappings.size(), 1u);
    const auto& mapping = fake.mappings[0];
    EXPECT_EQ(mapping.fd, info.device->fd());
    // Pitch times height, 5760 * 2560 = 14745600 bytes. The product is computed as size_t from its
    // first factor on.
    EXPECT_EQ(mapping.size, size_t(1440) * 4 * 2560);
    // The offset, 4294967296 + 801 * 4096 = 4298248192, does not fit in 32 bits. Passing it
    // through a narrower type would lose the high part and fail here.
    EXPECT_EQ(mapping.offset, int64_t(0x100000000ull + (801ull << 12)));
    // A single value for every byte makes the check independent of the channel order and covers
    // the unused fourth byte of each pixel as well.
    EXPECT_TRUE(std::all_of(mapping.bytes->begin(), mapping.bytes->end(), [](uint8_t b) { return b == 128; }));
    // The mapping is filled before the panel is lit.
    const auto& calls = fake.calls;
    // If the mapping was not recorded, the first find returns the end of the list, which is not
    // less than anything, and the check fails.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "mapShared"), std::find(calls.begin(), calls.end(), "atomicCommit"));
}

TEST_F(DrmScreenTest, BufferPathFollowsTheSettingOrTheDriverName)
{
    struct Case {
        const char* setting; // null: not set
        // No value makes the version query fail. That is logged as an error and then treated like
        // a driver with an empty name, which leads to GBM.
        std::optional<std::string> driver;
        DRMBufferType expected;
        Lines lines;
    };
    const Case cases[] = {
        {nullptr, std::string("nvidia-drm"), DRMBufferType::EGLStreams,
         {{D, "Using EGLStreams because nvidia-drm was detected: nvidia-drm"}}},
        {"0", std::string("tegra-drm-nvdc"), DRMBufferType::EGLStreams,
         {{D, "Using EGLStreams because nvidia-drm was detected: tegra-drm-nvdc"}}},
        {"0", std::string("i915"), DRMBufferType::GBM, {{D, "Using GBM because because nvidia-drm was not detected: i915"}}},
        {"0", std::nullopt, DRMBufferType::GBM,
         {{E, "drmGetVersion failed"}, {D, "Using GBM because because nvidia-drm was not detected: "}}},
        {"1", std::string("i915"), DRMBufferType::EGLStreams,
         {{D, "Using EGLstreams because it is enabled by RENDER_DRM_EGL_STREAMS_MODE"}}},
        {"2", std::string("nvidia-drm"), DRMBufferType::GBM,
         {{D, "Using GBM because EGLStreams are disabled by RENDER_DRM_EGL_STREAMS_MODE"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver.value_or("(no version)") + " / " + (c.setting ? c.setting : "unset"));
        std::map<std::string, std::string> config;
        // A null setting leaves the map empty, so nothing is written and the row runs on the
        // store's own default; it must behave like an explicit "0".
        if (c.setting)
            config["RENDER_DRM_EGL_STREAMS_MODE"] = c.setting;
        ScopedEnv env(config);
        auto topology = FakeDrmTopology::single({drmMode(1440, 2560)});
        topology.driverName = c.driver;
        FakeDrmDevice fake(topology);
        DrmApiHook hook(fake);
        DrmInfo info = fake.openedInfo();
        // The entry value is only read, never kept.
        DRMBufferType bufferType =
            c.expected == DRMBufferType::GBM ? DRMBufferType::EGLStreams : DRMBufferType::GBM;
        log.clear();
        ASSERT_TRUE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));
        // bufferType started as the opposite of the expected value, so a call that failed to write
        // it could not pass.
        EXPECT_EQ(bufferType, c.expected);
        Lines lines;
        // Keeps the lines about the buffer path and the version query; the mode and plane lines
        // are the same in every row and are checked elsewhere.
        for (const auto& line : searchLines(log))
            if (line.second.rfind("Using ", 0) == 0 || line.second.rfind("drmGetVersion", 0) == 0)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        // The conditional takes in the whole && expression: the driver is asked for its version
        // once when the setting is absent or "0", and not at all when "1" or "2" already decides.
        EXPECT_EQ(fake.countCalls("getVersion"), c.setting && c.setting[0] != '0' ? 0u : 1u);
        EXPECT_EQ(fake.liveRecords(), std::vector<std::string>{});
    }

    // An invalid value matters only once there is a plane to light.
    ScopedEnv invalid(Settings{{"RENDER_DRM_EGL_STREAMS_MODE", "3"}});
    // 1920x1080 does not fit the headset, so the search ends before the setting is looked at and
    // returns false. With a fitting mode the same value 3 throws, as
    // ThrownFailuresLeaveTheDrmInfoUntouched shows.
    FakeDrmDevice fake(FakeDrmTopology::single({drmMode(1920, 1080)}));
    DrmApiHook hook(fake);
    DrmInfo info = fake.openedInfo();
    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    EXPECT_FALSE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));
}

TEST_F(DrmScreenTest, FailedAtomicCommitFallsBackToTheLegacyModeSetOnlyInTheDefaultMode)
{
    // The three flags pick what goes wrong on the device, and the two counts say how many attempts
    // of each kind must have been made. A row can expect both an error line and an exception, when
    // the fallback fails as well.
    struct Case {
        const char* name;
        const char* setting;
        bool commitFails, setCrtcFails, crtcLacksModeId;
        std::string thrown; // empty: lit
        size_t commits, setCrtcs;
        Lines errors;
    };
    // The -13 and -5 in the texts are the results injected below, while -22 is the fake's own
    // answer to a request with property 0. In the atomic-only row the failure is thrown and not
    // logged, so its error list is empty.
    const Case cases[] = {
        {"atomic", "0", false, false, false, "", 1, 0, {}},
        {"fallback", "0", true, false, false, "", 1, 1,
         {{E, "drmModeAtomicCommit failed: -13, attempting non-atomic modeset"}}},
        // The kernel refuses a request that names property 0; the fallback lights the panel.
        {"fallback for a CRTC without MODE_ID", "0", false, false, true, "", 1, 1,
         {{E, "drmModeAtomicCommit failed: -22, attempting non-atomic modeset"}}},
        {"failed fallback", "0", true, true, false, "drmModeSetCrtc: -5", 1, 1,
         {{E, "drmModeAtomicCommit failed: -13, attempting non-atomic modeset"}}},
        {"atomic only", "1", true, false, false, "drmModeAtomicCommit failed: -13", 1, 0, {}},
        {"legacy", "2", false, false, false, "", 0, 1, {}},
        {"failed legacy", "2", false, true, false, "drmModeSetCrtc: -5", 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(Settings{{"RENDER_DRM_MODESET_MODE", c.setting}});
        auto topology = FakeDrmTopology::single({drmMode(1440, 2560)});
        if (c.crtcLacksModeId)
            topology.crtcs[0].missing = {"MODE_ID"};
        FakeDrmDevice fake(topology);
        if (c.commitFails)
            fake.fail("atomicCommit", -13);
        if (c.setCrtcFails)
            fake.fail("setCrtc", -5);
        DrmApiHook hook(fake);
        DrmInfo info = fake.openedInfo();
        const int fd = info.device->fd();
        DRMBufferType bufferType = DRMBufferType::EGLStreams;
        log.clear();
        // When the call throws, the inner expectation is skipped and the text of the exception
        // comes back; otherwise the fixed "<no exception>" does. One comparison then covers both
        // outcomes.
        const std::string thrown = VeyrTest::thrownText([&] {
            EXPECT_TRUE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));
        });
        EXPECT_EQ(thrown, c.thrown.empty() ? "<no exception>" : c.thrown);
        EXPECT_EQ(fake.commits.size(), c.commits);
        // A legacy mode set must not even build an atomic request, so requests made and commits
        // are equal in every row.
        EXPECT_EQ(fake.atomicRequestsMade, c.commits);
        // Asserted rather than expected, because the first entry is used just below.
        ASSERT_EQ(fake.setCrtcs.size(), c.setCrtcs);
        if (c.setCrtcs) {
            const auto& set = fake.setCrtcs[0];
            // The legacy call must show the same framebuffer on the same CRTC, from its top left
            // corner, as the atomic path would have.
            EXPECT_EQ(std::make_tuple(set.fd, set.crtcId, set.framebufferId, set.x, set.y),
                      std::make_tuple(fd, 31u, fake.framebuffers.at(0).id, 0u, 0u));
            EXPECT_EQ(set.connectors, std::vector<uint32_t>{41});
            // The fallback has to pass the chosen mode whole, as the blob does, and for the one
            // connector that was picked.
            const drmModeModeInfo mode = drmMode(1440, 2560);
            EXPECT_EQ(std::memcmp(&set.mode, &mode, sizeof mode), 0);
        }
        Lines errors;
        for (const auto& line : searchLines(log))
            if (line.first == E)
                errors.push_back(line);
        EXPECT_EQ(errors, c.errors);
        // The plane id is filled in after any successful mode set, legacy ones included, and stays
        // at its initial 0 when the call throws.
        EXPECT_EQ(info.planeId, c.thrown.empty() ? 61u : 0u);
        EXPECT_EQ(fake.liveRecords(), std::vector<std::string>{});
    }
}

// Every failure the search cannot pass over is thrown with its text and leaves the caller's
// DrmInfo as it was: here, the state of an earlier successful mode set on the same device.
TEST_F(DrmScreenTest, ThrownFailuresLeaveTheDrmInfoUntouched)
{
    // The three planes reuse id 61 and are allowed on the first CRTC, so the walk reaches them.
    // The first two fail while their type is being read and give the same text. The third can be
    // chosen, and fails later, when the atomic request needs its SRC_W id.
    FakeDrmPlane noType{61, 0b01};
    noType.missing = {"type"};
    FakeDrmPlane noProperties{61, 0b01};
    noProperties.propertiesReadable = false;
    FakeDrmPlane noSrcW{61, 0b01};
    noSrcW.missing = {"SRC_W"};

    struct Case {
        const char* name;
        // Runs after a first successful mode set, so it changes a device that is already lit and
        // not the conditions of that first call.
        std::function<void(FakeDrmDevice&)> breakIt;
        std::map<std::string, std::string> config;
        std::string thrown;
    };
    const Case cases[] = {
        {"resources", [](FakeDrmDevice& f) { f.fail("getResources"); }, {}, "Unable to query DRM-KMS resources."},
        {"connector",
         [](FakeDrmDevice& f) {
             // Puts a disconnected connector at position 0 and an unreadable one at position 1.
             // The text must name position 1, not id 44, which shows that the first was passed
             // over while the second ended the search.
             auto& connectors = f.topology.connectors;
             connectors.insert(connectors.begin(), FakeDrmConnector{40, {}, {}});
             connectors[0].connection = DRM_MODE_DISCONNECTED;
             connectors.insert(connectors.begin() + 1, FakeDrmConnector{44, {}, {}});
             connectors[1].readable = false;
         },
         {}, "Unable to query DRM-KMS information for connector index 1"},
        {"encoder", [](FakeDrmDevice& f) { f.topology.encoders.clear(); }, {}, "Unable to query DRM-KMS information for"},
        {"plane resources", [](FakeDrmDevice& f) { f.fail("getPlaneResources"); }, {}, "drmModeGetPlaneResources failed"},
        {"plane type", [&](FakeDrmDevice& f) { f.topology.planes = {noType}; }, {}, "Unable to find value for property type"},
        {"plane properties", [&](FakeDrmDevice& f) { f.topology.planes = {noProperties}; }, {},
         "Unable to find value for property type"},
        {"buffer path setting", [](FakeDrmDevice&) {}, {{"RENDER_DRM_EGL_STREAMS_MODE", "3"}},
         "Invalid value of RENDER_DRM_EGL_STREAMS_MODE: 3"},
        {"blob", [](FakeDrmDevice& f) { f.fail("createPropertyBlob", -22); }, {}, "drmModeCreatePropertyBlob: -22"},
        {"dumb buffer", [](FakeDrmDevice& f) { f.fail("createDumb"); }, {}, "Failed to create dumb drm buffer"},
        {"framebuffer", [](FakeDrmDevice& f) { f.fail("addFramebuffer", -28); }, {}, "Unable to add fb"},
        {"dumb buffer map", [](FakeDrmDevice& f) { f.fail("mapDumb"); }, {{"RENDER_DRM_PREFILL_DUMB_BUFFER", "true"}},
         "Unable to map dumb drm buffer"},
        {"mapping", [](FakeDrmDevice& f) { f.fail("mapShared", -1, ENOMEM); },
         {{"RENDER_DRM_PREFILL_DUMB_BUFFER", "true"}}, "mmap: " + getErrorString(ENOMEM)},
        {"mode set setting", [](FakeDrmDevice&) {}, {{"RENDER_DRM_MODESET_MODE", "3"}},
         "Invalid value of RENDER_DRM_MODESET_MODE: 3"},
        {"negative mode set setting", [](FakeDrmDevice&) {}, {{"RENDER_DRM_MODESET_MODE", "-1"}},
         "Invalid value of RENDER_DRM_MODESET_MODE: -1"},
        {"plane property", [&](FakeDrmDevice& f) { f.topology.planes = {noSrcW}; }, {}, "Missing propertyId ID for SRC_W"},
        {"atomic commit", [](FakeDrmDevice& f) { f.fail("atomicCommit", -13); }, {{"RENDER_DRM_MODESET_MODE", "1"}},
         "drmModeAtomicCommit failed: -13"},
        {"legacy mode set", [](FakeDrmDevice& f) { f.fail("setCrtc", -5); }, {{"RENDER_DRM_MODESET_MODE", "2"}},
         "drmModeSetCrtc: -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrmDevice fake(FakeDrmTopology::single({drmMode(1440, 2560, 90)}));
        DrmApiHook hook(fake);
        DrmInfo info = fake.openedInfo();
        DRMBufferType bufferType = DRMBufferType::EGLStreams;
        ASSERT_TRUE(findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false));
        // Kept for the comparison afterwards. A second mode set that succeeded would give the same
        // plane, size and period, so the owner is what tells an untouched DrmInfo from one
        // rewritten with equal values.
        const auto owner = info.killSignalOwner;
        const auto device = info.device;

        c.breakIt(fake);
        // Set after the first mode set, which would otherwise fail on the bad value itself.
        ScopedEnv env(c.config);
        // The returned bool is of no interest; a call that came back normally would yield "<no
        // exception>" and fail the comparison.
        EXPECT_EQ(VeyrTest::thrownText([&] { findAndOpenDRMScreen(alm, info, display(2560, 1440), bufferType, false); }),
                  c.thrown);
        EXPECT_EQ(info.device, device);
        EXPECT_EQ(info.killSignalOwner, owner);
        EXPECT_EQ(info.planeId, 61u);
        EXPECT_EQ(std::make_pair(info.displayWidth, info.displayHeight), std::make_pair(1440u, 2560u));
        EXPECT_EQ(info.framePeriod.count(), 11111);
        // An exception can leave from any step of the search, so what was held at that point has
        // to be released on the way out.
        EXPECT_EQ(fake.liveRecords(), std::vector<std::string>{});
    }
}

// RENDER_DRM_DEBUG adds the walk's details; without it only the decisions are logged.
TEST_F(DrmScreenTest, DebugSettingListsTheWalk)
{
    auto topology = FakeDrmTopology::single({drmMode(2560, 1440, 60, true), drmMode(1440, 2560, 90)});
    // Makes the encoder line report crtc_id=31. The CRTC itself is chosen by the mask
    // possible_crtcs=1, whose bit 0 also means 31.
    topology.encoders[0].crtcId = 31;
    FakeDrmDevice fake(topology);
    DrmApiHook hook(fake);
    DrmInfo quiet = fake.openedInfo();
    DRMBufferType bufferType = DRMBufferType::EGLStreams;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, quiet, display(2560, 1440), bufferType, false));
    const Lines quietLines = searchLines(log);
    EXPECT_EQ(quietLines.size(), 5u); // matching mode, overlay skipped, buffer path, buffer, mode set
    EXPECT_TRUE(hasLine(quietLines, D, "Skipping plane 0:0 because it's not the primary plane"));

    ScopedEnv env(Settings{{"RENDER_DRM_DEBUG", "true"}});
    log.clear();
    // A second DrmInfo with its own descriptor, read right away because two of the expected lines
    // contain it. The first one stays alive meanwhile.
    DrmInfo verbose = fake.openedInfo();
    const std::string fd = std::to_string(verbose.device->fd());
    // The first debug line prints the buffer type as it was on entry, so the value is set here and
    // not left to what the earlier call wrote.
    bufferType = DRMBufferType::GBM;
    ASSERT_TRUE(findAndOpenDRMScreen(alm, verbose, display(2560, 1440), bufferType, false));
    const Lines lines = searchLines(log);
    // Ordered as the walk goes, from capabilities through connector, encoder and CRTC to the
    // planes. A connector and its modes form one message with line breaks inside. The clocks
    // follow from the totals: 1600 * 2600 * 90 / 1000 = 374400 for mode 1. Type 72 is the 64 of
    // mode 1 plus 8, the bit for a preferred mode.
    const Lines expected = {
        {D, "Entered findAndOpenDRMScreen: HmdDisplayInfo([VEYR HMD], 2560x1440), gbm, false"},
        {D, "Enabled universal planes on: " + fd},
        {D, "Enabled atomic mode setting on " + fd},
        {D, "drmModeGetResources: 1, connectors, 2, crtcs1, encoders0fbs, min:320x200, max:8192x8192"},
        {D, "Processing connector 0: id=41, connection=1, 2 modes, 3 props, 1 encoders\n"
            "  Mode 0: 2560x1440, vrefresh=60, flags=9, type=72, clock=241536 preferred\n"
            "    V: display=1440 sync_start=1443 sync_end=1448 total=1480 scan=0\n"
            "    H: display=2560 sync_start=2608 sync_end=2640 total=2720 scew=0\n"
            "  Mode 1: 1440x2560, vrefresh=90, flags=9, type=64, clock=374400\n"
            "    V: display=2560 sync_start=2563 sync_end=2568 total=2600 scan=0\n"
            "    H: display=1440 sync_start=1488 sync_end=1520 total=1600 scew=0\n"},
        {D, "Found a matching DRM mode on connector 0: 1 1440x2560"},
        {D, "Using first encoder of 1: 51, crtc_id=31, encoder_id=51 encoder_type=2, possible_clones=0, possible_crtcs=1"},
        {D, "Processing crt 0"},
        {D, "Skipping plane 0:0 because it's not the primary plane"},
        {D, "Plane 0:1 seems fine, will attempt to to modeset"},
    };
    // Stops the test when there are too few lines, since the range built next would otherwise run
    // past the end of the vector.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(expected.size())), expected);
    // Then the same decisions as without the setting: buffer path, buffer, mode set.
    EXPECT_EQ(lines.size(), expected.size() + 3);
}

} // namespace
