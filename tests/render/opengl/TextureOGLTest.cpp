// ctest-labels: gl
// GL textures on llvmpipe: loading images (row order, cube faces, reuse and replacement of the
// name), wrapping the application's texture names, and the record shown to the compositor.
#include "render/TextureColourCases.h"
#include "render/TextureRef.h"
#include "render/image/Image.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"
#include "support/Thrown.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Veyr::GlContext;
using Veyr::GlTexType;
using Veyr::Image;
using Veyr::ImageFormat;
using Veyr::ImageSize;
using Veyr::Texture_OGL;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;
using VeyrTest::thrownText;

using TextureOGLTest = GlBackendFixture;

// Entry points only these tests need, past the library's table like RawGl's.
struct TextureGl : RawGl {
    // A Proc looks its entry point up on the first call and keeps the pointer, so building a
    // TextureGl needs no GL context, but calling through it does.
    Proc<void (*)(GLenum, GLenum, GLint*)> glGetTexParameteriv{"glGetTexParameteriv"};
    Proc<void (*)(GLenum, GLint, GLenum, GLint*)> glGetTexLevelParameteriv{"glGetTexLevelParameteriv"};
    Proc<void (*)(GLenum, GLint, GLenum, GLenum, void*)> glGetTexImage{"glGetTexImage"};
    Proc<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)> glTexImage2D{
        "glTexImage2D"};
    Proc<void (*)(GLsizei, const GLuint*)> glDeleteTextures{"glDeleteTextures"};
};

// layers x 2 x 2 RGBA pixels; every byte tells its layer, row and column apart.
Image makeImage(uint64_t layers)
{
    Image image;
    image.allocate(ImageFormat::RGBA32, ImageSize{2, 2}, layers, 1);
    for (uint64_t l = 0; l < layers; ++l) {
        // The largest value for six layers is 5*40 + 16 + 4 + 3 + 1 = 224, which still fits a
        // byte. A seventh layer would reach 264 and wrap round, so values would no longer tell the
        // layers apart.
        uint8_t* p = image.getData(l, 0);
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 2; ++col)
                for (int c = 0; c < 4; ++c)
                    p[(row * 2 + col) * 4 + c] = static_cast<uint8_t>(l * 40 + row * 16 + col * 4 + c + 1);
    }
    return image;
}

// Returns a copy of the layer's pixels at level 0, so the bytes stay comparable after the image
// has been loaded, flipped or moved from.
std::vector<uint8_t> layerBytes(const Image& image, uint64_t layer)
{
    const uint8_t* p = image.getData(layer, 0);
    return std::vector<uint8_t>(p, p + image.bytesPerLayer(0));
}

// The image's rows bottom-up, as GL keeps them after the load's flip.
std::vector<uint8_t> flippedLayer(const Image& image, uint64_t layer)
{
    const std::vector<uint8_t> bytes = layerBytes(image, layer);
    std::vector<uint8_t> out;
    // Half the layer is one row only because makeImage makes two rows: 16 bytes give 8. Layer 0
    // holds 1..8 and then 17..24, and comes out as 17..24 and then 1..8. With more rows this would
    // swap the halves without reversing the rows.
    const size_t row = bytes.size() / 2;
    out.insert(out.end(), bytes.begin() + row, bytes.end());
    out.insert(out.end(), bytes.begin(), bytes.begin() + row);
    return out;
}

// Gives null when the texture is not a Texture_OGL; otherwise the result shares ownership with the
// argument, so a test must let go of both to destroy the texture.
std::shared_ptr<Texture_OGL> asGl(const std::shared_ptr<Veyr::ITexture>& texture)
{
    return std::dynamic_pointer_cast<Texture_OGL>(texture);
}

TEST_F(TextureOGLTest, SixLayersMakeACubeMapThatASameSizeLoadReusesAndOneLayerReplaces)
{
    auto backend = makeOwned();
    auto texture = asGl(backend->createTexture());
    ASSERT_TRUE(texture);
    EXPECT_FALSE(texture->isValid());
    EXPECT_EQ(texture->type, GlTexType::Tex2D);
    TextureGl raw;

    const Image cube = makeImage(6);
    texture->load(cube);
    ASSERT_TRUE(texture->isValid());
    EXPECT_EQ(texture->type, GlTexType::CubeMap);
    EXPECT_EQ(texture->size(), glm::ivec2(2, 2));
    // Kept by value, because the later loads are judged by whether they keep or replace this name.
    const unsigned cubeName = *texture->texture.id;
    backend->job([&](GlContext& gl) {
        // Bound through the backend's GlContext and not with a raw call: the binding stays after
        // the job, and the last check of this test compares the backend's cache with live GL.
        gl.bindTexture(GlTexType::CubeMap, cubeName);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R}) {
            GLint value = 0;
            raw.glGetTexParameteriv(GL_TEXTURE_CUBE_MAP, wrap, &value);
            EXPECT_EQ(value, GL_CLAMP_TO_EDGE) << wrap;
        }
        // Each layer in its face, its first row as the face's last.
        for (uint64_t face = 0; face < 6; ++face) {
            // 2 x 2 pixels of 4 bytes. RGBA rows are multiples of four bytes, so GL's default pack
            // alignment adds no padding to what is read back.
            std::vector<uint8_t> pixels(16);
            // The six face targets are consecutive enum values in the order +X, -X, +Y, -Y, +Z,
            // -Z, so layer 3 is expected in NEGATIVE_Y.
            raw.glGetTexImage(static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), 0, GL_RGBA,
                              GL_UNSIGNED_BYTE, pixels.data());
            EXPECT_EQ(pixels, flippedLayer(cube, face)) << "face " << face;
        }
    });

    // Same format, layers and size: new pixels in the same name.
    Image again = makeImage(6);
    // Only layer 3 changes, and to a single value, so the flip cannot affect the comparison.
    // makeImage fills that layer with 121..144, so old pixels could not pass for 0x5a (90).
    std::memset(again.getData(3, 0), 0x5a, again.bytesPerLayer(0));
    texture->load(std::move(again));
    EXPECT_EQ(*texture->texture.id, cubeName);
    backend->job([&](GlContext& gl) {
        gl.bindTexture(GlTexType::CubeMap, cubeName);
        std::vector<uint8_t> pixels(16);
        raw.glGetTexImage(GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0x5a));
    });

    // One layer: a 2D texture under a new name; the cube map is gone.
    const Image flat = makeImage(1);
    texture->load(flat);
    EXPECT_EQ(texture->type, GlTexType::Tex2D);
    const unsigned flatName = *texture->texture.id;
    // GL may hand a freed name out again. If the 2D texture got the cube map's old name,
    // glIsTexture would rightly say true, so the check makes sense only when the names differ.
    if (flatName != cubeName) {
        EXPECT_NE(raw.glIsTexture(cubeName), GL_TRUE);
    }
    backend->job([&](GlContext& gl) {
        gl.bindTexture(GlTexType::Tex2D, flatName);
        std::vector<uint8_t> pixels(16);
        raw.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        EXPECT_EQ(pixels, flippedLayer(flat, 0));
    });
    // The loads kept the backend's cache true to GL.
    EXPECT_EQ(VeyrTest::describe(backend->cache()), VeyrTest::describe(VeyrTest::readLiveGlState()));
}

// Blue-first pictures (BGR24, BGRA32 and so every BMP file) used to go up as red-first bytes:
// red and blue swapped in the texture.
TEST_F(TextureOGLTest, EveryFormatKeepsItsColours)
{
    auto backend = makeOwned();
    TextureGl raw;
    for (VeyrTest::TextureColourCase& c : VeyrTest::textureColourCases()) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Texture_OGL> texture = asGl(backend->createTexture());
        // A case carries either a ready image or the bytes of an encoded file, so both load
        // overloads are covered: one takes pixels, the other has to decode them first.
        if (c.file.empty())
            texture->load(c.image);
        else
            texture->load(Veyr::MemBuf<const void>(c.file.data(), c.file.size()));
        ASSERT_TRUE(texture->isValid());
        const unsigned name = *texture->texture.id;
        backend->job([&](GlContext& gl) {
            gl.bindTexture(GlTexType::Tex2D, name);
            // Room for two RGBA pixels. GL converts to red-first order on reading, whatever order
            // the source had, so a single expected layout serves all the cases.
            std::vector<uint8_t> pixels(8);
            raw.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            EXPECT_EQ(pixels, c.rgba);
        });
    }
}

TEST_F(TextureOGLTest, ALayerCountOtherThanOneOrSixThrowsWithTheOldNameAlreadyGone)
{
    auto backend = makeOwned();
    auto texture = asGl(backend->createTexture());
    texture->load(makeImage(1));
    // Read before the failing load, since afterwards the texture is invalid and has no name to ask
    // for.
    const unsigned old = *texture->texture.id;
    EXPECT_EQ(thrownText([&] { texture->load(makeImage(3)); }),
              "Unable to load texture: Invalid number of layers for a texture 3");
    EXPECT_FALSE(texture->isValid());
    EXPECT_EQ(texture->size(), glm::ivec2(0, 0));
    // No load succeeds between the failure and this query, so the old name needs no guard against
    // reuse as in the cube map test.
    EXPECT_NE(RawGl().glIsTexture(old), GL_TRUE);
    // The next load starts afresh.
    texture->load(makeImage(1));
    EXPECT_TRUE(texture->isValid());
}

TEST_F(TextureOGLTest, AConstImageIsUnchangedByItsLoadAndAMovedOneIsFlippedAndConsumed)
{
    auto backend = makeOwned();
    auto texture = backend->createTexture();
    const Image image = makeImage(6);
    // Copies of all six layers taken before the load: GL wants the rows bottom-up, and a flip done
    // in the caller's const pixels would show up as a difference here.
    std::vector<std::vector<uint8_t>> before;
    for (uint64_t l = 0; l < 6; ++l)
        before.push_back(layerBytes(image, l));
    texture->load(image);
    for (uint64_t l = 0; l < 6; ++l)
        EXPECT_EQ(layerBytes(image, l), before[l]) << "layer " << l;

    // A moved image is flipped in place and consumed; the rows end up the same way round.
    Image moved = makeImage(1);
    // Worked out before the move, because the load leaves the image without pixels to compare
    // against.
    const std::vector<uint8_t> expected = flippedLayer(moved, 0);
    texture->load(std::move(moved));
    EXPECT_FALSE(moved.holdsPixels());
    TextureGl raw;
    backend->job([&](GlContext& gl) {
        gl.bindTexture(GlTexType::Tex2D, *asGl(texture)->texture.id);
        std::vector<uint8_t> pixels(16);
        raw.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        EXPECT_EQ(pixels, expected);
    });
}

TEST_F(TextureOGLTest, RowsFarApartAreUploadedCompact)
{
    // A wrapped picture whose rows are padded: the upload must not read the padding as pixels.
    auto backend = makeOwned();
    auto texture = asGl(backend->createTexture());
    // Each row is 8 bytes of pixels and 4 of padding, filled with 0xee. Read as if compact, the
    // second row would start at byte 8 and bring 0xee, 0xee, 0xee, 0xee, 8, 9, 10, 11 into the
    // texture.
    std::vector<uint8_t> memory(2 * 12, 0xee);
    for (int row = 0; row < 2; ++row)
        for (int b = 0; b < 8; ++b)
            memory[row * 12 + b] = static_cast<uint8_t>(row * 8 + b);
    // The image wraps this memory with a row stride of 12 bytes, so the vector has to stay alive
    // until the load has read it.
    texture->load(Image(ImageFormat::RGBA32, ImageSize{2, 2}, memory.data(), 12));
    TextureGl raw;
    backend->job([&](GlContext& gl) {
        gl.bindTexture(GlTexType::Tex2D, *texture->texture.id);
        std::vector<uint8_t> pixels(16);
        raw.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        // The second row, 8..15, comes first because of the flip, and no 0xee is among the values.
        EXPECT_EQ(pixels, (std::vector<uint8_t>{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7}));
    });
}

TEST_F(TextureOGLTest, TextureAddressNamesTheTextureForOpenGlWithoutAContext)
{
    auto backend = makeOwned();
    auto texture = asGl(backend->createTexture());
    // Without a name there is nothing to show the compositor: the call throws before it reaches
    // the platform hook, which is why the fill count stays at 0.
    EXPECT_EQ(thrownText([&] { texture->textureAddress(); }), "null id");
    EXPECT_EQ(backend->counts.fillTexture, 0);

    texture->load(makeImage(1));
    const auto ref = texture->textureAddress();
    ASSERT_TRUE(ref);
    // The compositor's view is a generic record, so the API in its header is checked first: it
    // says whether reading the rest as a GL record makes sense.
    const auto& record = reinterpret_cast<const Veyr_GLTexture&>(*ref->compositorTexture());
    EXPECT_EQ(record.header.graphicsAPI, Veyr_GraphicsAPI_OpenGL);
    EXPECT_EQ(record.textureId, *texture->texture.id);
    EXPECT_EQ(record.context, nullptr);
    EXPECT_EQ(ref->texture(), texture.get());
    // One textureAddress call fills the record once; reading it through compositorTexture does not
    // fill it again.
    EXPECT_EQ(backend->counts.fillTexture, 1);
}

Veyr_GLTexture glRecord(GLuint name)
{
    // Value-initialised, so that fields not set below hold no leftover stack contents.
    Veyr_GLTexture record{};
    record.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    record.textureId = name;
    return record;
}

TEST_F(TextureOGLTest, WrappingRefusesNamesThatAreNoTextureAndRecordsOfAnotherApi)
{
    auto backend = makeBorrowed();
    TextureGl raw;
    // A name that was a texture object and is one no longer: unlike 0 it looks plausible, so only
    // asking GL can expose it.
    GLuint deleted = raw.makeTexture();
    raw.glDeleteTextures(1, &deleted);
    for (GLuint name : {GLuint(0), deleted}) {
        SCOPED_TRACE(name);
        // Cleared for each name, so that the message found below comes from this pass.
        log->clear();
        const Veyr_GLTexture record = glRecord(name);
        EXPECT_EQ(backend->createTextureFromPointer(record.header), nullptr);
        EXPECT_TRUE(log->contains(Veyr::LogLevel::Error, "Invalid GL texture id: " + std::to_string(name)));
    }

    // The name is a real texture here, leaving the API in the header as the only reason to refuse.
    // That mismatch throws, whereas a bad name gives null and a log line.
    Veyr_GLTexture vulkan = glRecord(raw.makeTexture());
    vulkan.header.graphicsAPI = Veyr_GraphicsAPI_Vulkan;
    EXPECT_EQ(thrownText([&] { backend->createTextureFromPointer(vulkan.header); }),
              "Invalid VeyrPublic::CompositorTexture cast, expected: VeyrPublic::GraphicsAPI::OpenGL instead of "
              "VeyrPublic::GraphicsAPI::Vulkan");
}

TEST_F(TextureOGLTest, ApplicationTexturesWrapWithTheirTypeAndSizeAndOutliveTheWrapper)
{
    auto backend = makeBorrowed();
    TextureGl raw;
    struct Case {
        GLenum target;
        GlTexType type;
        int width;
        int height;
    };
    // Width and height differ where the target allows it, so swapping them would be noticed; cube
    // map faces have to be square.
    const Case cases[] = {
        {GL_TEXTURE_2D, GlTexType::Tex2D, 8, 4},
        {GL_TEXTURE_RECTANGLE, GlTexType::Rectangle, 640, 480},
        {GL_TEXTURE_CUBE_MAP, GlTexType::CubeMap, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const GLuint name = raw.makeTexture(c.target);
        raw.glBindTexture(c.target, name);
        if (c.target == GL_TEXTURE_CUBE_MAP) {
            // glTexImage2D does not accept GL_TEXTURE_CUBE_MAP itself, so each face gets its
            // storage separately. The null pixel pointer allocates without uploading.
            for (GLenum face = 0; face < 6; ++face)
                raw.glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, GL_RGBA, c.width, c.height, 0, GL_RGBA,
                                 GL_UNSIGNED_BYTE, nullptr);
        } else {
            raw.glTexImage2D(c.target, 0, GL_RGBA, c.width, c.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        raw.glBindTexture(c.target, 0);

        // The record is given only the API and the name, so the type and size checked below have
        // to be found out from GL.
        const Veyr_GLTexture record = glRecord(name);
        auto texture = asGl(backend->createTextureFromPointer(record.header));
        ASSERT_TRUE(texture);
        EXPECT_TRUE(texture->isValid());
        EXPECT_EQ(texture->type, c.type);
        EXPECT_EQ(texture->size(), glm::ivec2(c.width, c.height));
        EXPECT_EQ(*texture->texture.id, name);
        EXPECT_TRUE(texture->texture.borrowed);
        texture.reset();
        // Dropping the wrapper must not delete a borrowed name: the application still owns it.
        EXPECT_EQ(raw.glIsTexture(name), GL_TRUE);
    }
}

// Regression: a load into a wrapped application texture made a name nobody deleted.
TEST_F(TextureOGLTest, ALoadIntoAWrappedTextureMakesANameDeletedWithTheTextureAndSparesTheApplications)
{
    auto backend = makeBorrowed();
    RawGl raw;
    const GLuint application = raw.makeTexture();
    const Veyr_GLTexture record = glRecord(application);
    auto texture = asGl(backend->createTextureFromPointer(record.header));
    ASSERT_TRUE(texture);
    texture->load(makeImage(1));
    // Read before the reset below, which takes the wrapper and its record of the name away.
    const unsigned own = *texture->texture.id;
    // The application's texture is still alive, so GL cannot have given its name out again; equal
    // names would mean the load wrote into the application's texture.
    EXPECT_NE(own, application);
    EXPECT_FALSE(texture->texture.borrowed);
    texture.reset();
    // Ownership is checked from both sides: the application's name survives the wrapper, and the
    // name made by the load goes with it.
    EXPECT_EQ(raw.glIsTexture(application), GL_TRUE);
    EXPECT_NE(raw.glIsTexture(own), GL_TRUE);
}

} // namespace
