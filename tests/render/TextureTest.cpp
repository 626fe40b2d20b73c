// Loading pixels into a texture (when storage may be reused, when the caller's image is
// consumed, how failures read) and the references that show a texture to the compositor.
#include "RecordingBackend.h"
#include "image/ImageFixtures.h"
#include "image/PngFixture.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

using namespace Veyr;
using VeyrTest::allocated;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingTexture;
using VeyrTest::thrownText;

namespace {

// Drives textures through a recording backend and checks what reached it: each load notes whether
// the storage changed and whether the caller's image may be consumed, and a load can be told to
// throw. The backend's own list of textures holds them weakly, so a test keeps a texture alive
// through its own pointer and can see when it is gone. Members are built in declaration order and
// destroyed in reverse, so the log is there before the backend and still there after it.
class TextureTest : public ::testing::Test {
protected:
    VeyrTest::SettledLog log_; // first: no other thread logs while it registers
    AppLifecycleManager alm_{false};
    // Has to stay declared below alm_, which its initializer uses.
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
};

TEST_F(TextureTest, ChangedFlagAcrossReloadsAndFailures)
{
    auto texture = backend_->makeTexture({4, 4});
    // The rows run in order on one texture, so each expectation depends on the rows before it. The
    // last row repeats the 8 by 2, 6-layer BGRA32 load that last succeeded, yet expects a change,
    // because the 16 by 16 failure in between left the texture unloaded.
    const struct {
        const char* name;
        ImageFormat format;
        ImageSize size;
        uint64_t layers;
        bool throws;
        bool expectChanged;
        glm::ivec2 sizeAfter;
    } steps[] = {
        {"first load at the constructor's size", ImageFormat::RGBA32, {4, 4}, 1, false, true, {4, 4}},
        {"identical reload", ImageFormat::RGBA32, {4, 4}, 1, false, false, {4, 4}},
        {"cube map of the same face size", ImageFormat::RGBA32, {4, 4}, 6, false, true, {4, 4}},
        {"same again", ImageFormat::RGBA32, {4, 4}, 6, false, false, {4, 4}},
        {"other format", ImageFormat::BGRA32, {4, 4}, 6, false, true, {4, 4}},
        {"other width", ImageFormat::BGRA32, {8, 4}, 6, false, true, {8, 4}},
        {"other height", ImageFormat::BGRA32, {8, 2}, 6, false, true, {8, 2}},
        {"backend throws: old size kept", ImageFormat::BGRA32, {16, 16}, 6, true, true, {8, 2}},
        {"after a failure the load counts as first", ImageFormat::BGRA32, {8, 2}, 6, false, true, {8, 2}},
    };
    for (const auto& s : steps) {
        texture->throwOnLoad = s.throws;
        // Being const, the image can't be moved from, which is why consume is expected to be false
        // in every row.
        const Image image = allocated(s.format, s.size, s.layers);
        if (s.throws)
            EXPECT_EQ(thrownText([&] { texture->load(image); }), "Unable to load texture: device lost") << s.name;
        else
            texture->load(image);
        // Asserted, since back() on an empty vector is undefined.
        ASSERT_FALSE(texture->loads.empty());
        EXPECT_EQ(texture->loads.back().changed, s.expectChanged) << s.name;
        EXPECT_FALSE(texture->loads.back().consume) << s.name;
        EXPECT_EQ(texture->loaded(), !s.throws) << s.name;
        EXPECT_EQ(texture->size(), s.sizeAfter) << s.name;
    }
}

TEST_F(TextureTest, EmptyImageIsRefusedBeforeTheBackend)
{
    auto texture = backend_->makeTexture({0, 0});
    EXPECT_EQ(thrownText([&] { texture->load(Image()); }), "Unable to load texture: Invalid image");
    // Nothing recorded means the refusal came before the backend's own load ran.
    EXPECT_TRUE(texture->loads.empty());
}

TEST_F(TextureTest, MovedImageIsConsumedConstImageUntouched)
{
    auto texture = backend_->makeTexture({0, 0});
    Image moved = allocated(ImageFormat::BGRA32, {3, 2}, 2, 2, 7);
    texture->load(std::move(moved));
    EXPECT_TRUE(texture->loads.back().consume);
    // Reading the moved-from image is deliberate: the load must leave it in the empty state, not
    // merely unspecified.
    EXPECT_TRUE(VeyrTest::isEmptyImage(moved)) << "RGB24, no pixels, 0 layers, 1 level";

    const Image kept = allocated(ImageFormat::BGRA32, {3, 2}, 2, 2, 7);
    // Copied before the load so there is something to compare with; indices 1, 1 pick a plane
    // other than the first.
    const std::vector<uint8_t> before = VeyrTest::planeBytes(kept, 1, 1);
    texture->load(kept);
    EXPECT_FALSE(texture->loads.back().consume);
    EXPECT_EQ(kept.format(), ImageFormat::BGRA32);
    EXPECT_EQ(kept.numLayers(), 2u);
    EXPECT_EQ(VeyrTest::planeBytes(kept, 1, 1), before);
}

TEST_F(TextureTest, InvalidTextureHasNoSize)
{
    auto texture = backend_->makeTexture({4, 4});
    texture->load(allocated(ImageFormat::RGB24, {5, 6}));
    EXPECT_EQ(texture->size(), glm::ivec2(5, 6));
    // The load succeeded, so the 5 by 6 size is still the last one loaded; validity alone turns
    // the answer to 0 by 0.
    texture->valid = false;
    EXPECT_EQ(texture->size(), glm::ivec2(0, 0));
}

TEST_F(TextureTest, LoadTextureDecodesBytes)
{
    VeyrTest::PngPicture picture;
    picture.width = 3;
    picture.height = 2;
    // Needs width and height set first, as the buffer size is computed from them.
    picture.rows.assign(picture.rowBytes() * picture.height, 0x40);
    const std::string png = VeyrTest::writePng(picture);

    std::shared_ptr<ITexture> texture = backend_->loadTexture(MemBuf<const void>(png.data(), png.size()));
    EXPECT_EQ(texture->size(), glm::ivec2(3, 2));
    auto recorded = backend_->textures.back().lock();
    ASSERT_EQ(recorded->loads.size(), 1u);
    EXPECT_TRUE(recorded->loads[0].consume);
    EXPECT_TRUE(recorded->loads[0].changed);

    // sizeof counts the terminating null, so 13 characters give the 14 bytes named in the expected
    // message.
    const char bad[] = "not a picture";
    const std::string text = thrownText([&] { backend_->loadTexture(MemBuf<const void>(bad, sizeof(bad))); });
    // rfind from position 0 is a starts-with test; the decoder's own reason after the prefix is
    // left open.
    EXPECT_EQ(text.rfind("Unable to load texture: Unable to load image (14 bytes): ", 0), 0u) << text;
    // The first texture is still held above, so an expired last entry can only be the one whose
    // load failed.
    EXPECT_TRUE(backend_->textures.back().expired()) << "the failed texture is released";
}

TEST_F(TextureTest, LoadTextureFromConstImage)
{
    const Image image = allocated(ImageFormat::RGBA32, {2, 2});
    std::shared_ptr<ITexture> texture = backend_->loadTexture(image);
    EXPECT_TRUE(image.holdsPixels());
    EXPECT_FALSE(backend_->textures.back().lock()->loads[0].consume);
}

TEST_F(TextureTest, ReferencesUnlinkInAnyOrder)
{
    // Removing the head, a middle and the tail each leaves the others linked: the texture's
    // destruction then finds exactly the survivors.
    for (int removed = 0; removed < 3; ++removed) {
        auto texture = backend_->makeTexture({1, 1});
        std::vector<std::unique_ptr<TextureRef>> refs;
        for (int i = 0; i < 3; ++i)
            refs.push_back(texture->textureAddress()); // the last made is the list's head
        // References 0, 1 and 2 were made in that order, so removed = 0 takes the tail, 1 the
        // middle and 2 the head.
        refs[removed].reset();
        for (const auto& ref : refs) {
            if (ref) {
                EXPECT_EQ(ref->texture(), texture.get());
            }
        }
        // The survivors must go before the texture does, or its destructor would report them.
        for (auto& ref : refs)
            ref.reset();
        VeyrTest::LogCapture& log = log_;
        texture.reset();
        EXPECT_EQ(log.count("Texture destructed with outstanding references!"), 0u) << removed;
    }
}

TEST_F(TextureTest, DestructionWithLiveReferencesReportsOnceAndDetaches)
{
    auto texture = backend_->makeTexture({1, 1});
    std::unique_ptr<TextureRef> a = texture->textureAddress();
    std::unique_ptr<TextureRef> b = texture->textureAddress();
    EXPECT_EQ(a->compositorTexture()->graphicsAPI, Veyr_GraphicsAPI_OpenGL);
    {
        VeyrTest::LogCapture& log = log_;
        // Drops the only owning pointer while both references live, so the destructor runs here;
        // two references still give one report.
        texture.reset();
        EXPECT_EQ(log.count("Texture destructed with outstanding references!"), 1u);
        EXPECT_TRUE(log.contains(LogLevel::Error, "Texture destructed with outstanding references!"));
    }
    EXPECT_EQ(a->texture(), nullptr);
    EXPECT_EQ(b->texture(), nullptr);
    a.reset(); // would touch freed memory under ASan if still linked
    b.reset();
}

TEST_F(TextureTest, WrongApiRecordIsRefused)
{
    // Only the API tag is set, which is enough for the cast to refuse the record.
    Veyr_CompositorTexture vulkan{Veyr_GraphicsAPI_Vulkan};
    EXPECT_EQ(thrownText([&] { backend_->createTextureFromPointer(vulkan); }),
              "Invalid VeyrPublic::CompositorTexture cast, expected: VeyrPublic::GraphicsAPI::OpenGL instead of "
              "VeyrPublic::GraphicsAPI::Vulkan");
}

} // namespace
