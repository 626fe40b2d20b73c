// The macOS flavour's public key list and the defaults in which it differs from Linux.
#include "common/Config.h"
#include "common/macos/MacConfigKeys.h"
#include "render/DistortionMesh.h"
#include "support/ScopedConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace Veyr;

// Pins down the macOS public key table: its order, its defaults and the keys it leaves out. The
// lookup scans the table by name and yields kPublicConfigKeyCount when nothing matches, so the
// tests read that count as "absent" and a smaller value as a usable index. The last two tests
// leave the table alone: one reads and overrides switches through Config, the other generates a
// distortion mesh and counts what came out.
size_t indexOf(const std::string& name)
{
    // A null name is skipped before the comparison, because comparing a std::string with a null
    // pointer is undefined. With duplicate names the first position wins.
    for (size_t i = 0; i < kPublicConfigKeyCount; ++i)
        if (publicConfigKeys[i].name && name == publicConfigKeys[i].name)
            return i;
    return kPublicConfigKeyCount;
}

TEST(MacKeyList, HasTheMacKeysWhereTheyBelong)
{
    ASSERT_EQ(kPublicConfigKeyCount, 155u);
    // The count alone cannot show that the entries are filled in, so each one must also carry a
    // name.
    for (const auto& key : publicConfigKeys)
        ASSERT_NE(key.name, nullptr) << "the list is shorter than its count";

    // Each key with the one before it: the added keys in their places, and the keys around each
    // removed one closed up.
    struct Neighbours {
        const char* key;
        const char* before;
    };
    // Checking neighbours instead of absolute positions makes a failure name the spot where the
    // order broke.
    const Neighbours table[] = {
        {"RENDER_DISABLE_METAL", "RENDER_DISABLE_OPENGL_GLX"},
        {"ALLOW_TOP_DOWN_BITMAP", "RENDER_DISABLE_METAL"},
        {"OPENVR_GAZE_COMBINED", "SERVICE_ARBITRARY_ROTATION_AXIS_Z"},
        {"OPENVR_GAZE_L", "OPENVR_GAZE_COMBINED"},
        {"OPENVR_GAZE_R", "OPENVR_GAZE_L"},
        {"HEAD_OFFSET_Y", "OPENVR_GAZE_R"},
        {"CURRENT_USER_PROFILE", "COMPOSITOR_DISTORTION_MESH_NUM_ROWS"},
        {"OPENGL_ENABLE_DEBUG_OUTPUT", "FRAME_TIMESTAMP_FROM_CAMERA"},
        {"LOC_LANGUAGE_OVERRIDE", "GLASS_DETECTOR"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        const size_t at = indexOf(row.key);
        ASSERT_LT(at, kPublicConfigKeyCount);
        // at is unsigned, so for index 0 the at - 1 below would wrap round to a huge index.
        ASSERT_GT(at, 0u);
        EXPECT_STREQ(publicConfigKeys[at - 1].name, row.before);
    }
    EXPECT_STREQ(publicConfigKeys[kPublicConfigKeyCount - 1].name, "LOG_FILE_TIME_FORMAT");

    for (const char* absent : {"VLK_REQUIRE_VALIDATION", "RENDER_DISABLE_VULKAN", "RENDER_DISABLE_DRM",
                               "RENDER_DRM_DEBUG", "RENDER_DRM_MODESET_MODE", "RENDER_DRM_PREFILL_DUMB_BUFFER",
                               "RENDER_DRM_EGL_STREAMS_MODE", "RENDER_TEXTURE_PORTS_DIR",
                               "SERVICE_LAUNCH_COMPANION_FIFO", "SERVICE_LAUNCH_COMPOSITOR_FIFO",
                               "RENDER_DISABLE_DX11"})
        EXPECT_EQ(indexOf(absent), kPublicConfigKeyCount) << absent;
}

TEST(MacKeyList, DefaultsDifferFromLinuxWhereTheMacBuildSaysSo)
{
    auto entry = [](const char* name) -> const ConfigKeyEntry& {
        const size_t at = indexOf(name);
        EXPECT_LT(at, kPublicConfigKeyCount) << name;
        // A reference must be returned even when the name is missing, so entry 0 stands in after
        // the failure is recorded. ASSERT_LT cannot be used above, as it returns no value.
        return publicConfigKeys[at < kPublicConfigKeyCount ? at : 0];
    };
    // The type check is fatal so that a default is not read as the wrong type.
    ASSERT_EQ(entry("COMPOSITOR_DRAW_TIMER_BUFFER_US").type, ConfigValueType::Int);
    EXPECT_EQ(entry("COMPOSITOR_DRAW_TIMER_BUFFER_US").intDefault(), 5000);
    ASSERT_EQ(entry("COMPOSITOR_SUPERSAMPLE_FACTOR").type, ConfigValueType::Float);
    EXPECT_EQ(entry("COMPOSITOR_SUPERSAMPLE_FACTOR").floatDefault(), 1.0f);
    EXPECT_EQ(entry("COMPOSITOR_DISTORTION_MESH_NUM_COLS").intDefault(), 25);
    EXPECT_EQ(entry("COMPOSITOR_DISTORTION_MESH_NUM_ROWS").intDefault(), 25);
    for (const char* gaze : {"OPENVR_GAZE_COMBINED", "OPENVR_GAZE_L", "OPENVR_GAZE_R"}) {
        ASSERT_EQ(entry(gaze).type, ConfigValueType::Float) << gaze;
        EXPECT_EQ(entry(gaze).floatDefault(), -1.0f) << gaze;
    }
    ASSERT_EQ(entry("RENDER_DISABLE_METAL").type, ConfigValueType::Bool);
    EXPECT_FALSE(entry("RENDER_DISABLE_METAL").boolDefault());
    // The same in both flavours.
    EXPECT_EQ(entry("SHAPE_PREDICTOR_LEFT").stringDefault(), "assets/sp.dat");
}

TEST(MacKeyList, TheMacSelectionsVulkanAndDrmSwitchesStayReadable)
{
    EXPECT_FALSE(Config<ConfigKeys::disableVulkan>::value());
    EXPECT_FALSE(Config<ConfigKeys::renderDisableDrm>::value());
    // Through the store: the first read started the log's threads, which may read the
    // environment.
    const VeyrTest::ScopedConfig<ConfigKeys::disableVulkan> vulkan(true);
    const VeyrTest::ScopedConfig<ConfigKeys::renderDisableDrm> drm(true);
    // Seeing true after the false read above shows that the value is looked up again and not fixed
    // at the first read.
    EXPECT_TRUE(Config<ConfigKeys::disableVulkan>::value());
    EXPECT_TRUE(Config<ConfigKeys::renderDisableDrm>::value());
}

TEST(MacKeyList, TheDistortionGridAtTheMacDefaults)
{
    // Only the counts are checked, so zeroed rectangles will do. Neither argument carries a grid
    // size.
    const Stereo<Rect<float>> rects{};
    const MeshData mesh = generateDistortionMesh(ScreenOrientation::Horizontal, rects);
    // Two eyes of 26 x 26 vertices and 25 x 25 quads of two triangles.
    EXPECT_EQ(mesh.vertices.size(), 1352u);
    // 2 x 26 x 26 gives the 1352 vertices, and 2 x 25 x 25 quads x 2 triangles x 3 corners gives
    // 7500 indices.
    EXPECT_EQ(mesh.indices.size(), 7500u);
}

} // namespace
