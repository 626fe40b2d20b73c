// ctest-labels: vulkan
// What each built-in shader, blend mode and winding puts into the pixels of a render target on
// lavapipe, against colours computed here from the shaders' inputs; textures reach the device
// through the texture loads, so their texels check those uploads too.
#include "support/VulkanDrawFixture.h"

#include <functional>

using namespace Veyr;
using namespace VeyrTest;

namespace {

class VulkanDrawPixelsTest : public VulkanDrawFixture {
protected:
    static glm::vec4 unit(const Rgba& c) { return glm::vec4(c[0], c[1], c[2], c[3]) / 255.f; }

    // A 4 x 4 target under a full-screen quad with the whole texture on it: each pixel centre
    // samples the centre of the texel of the same column and row, so linear filtering returns
    // that texel exactly.
    static constexpr uint32_t kSide = 4;
    static Rgba texel(uint64_t x, uint64_t y)
    {
        return {uint8_t(20 + 60 * x), uint8_t(10 + 70 * y), uint8_t(250 - 30 * x - 20 * y),
                uint8_t(255 - 40 * (x + y))};
    }
    static uint8_t maskTexel(uint64_t x, uint64_t y) { return uint8_t(15 + 16 * (x + kSide * y)); }

    std::shared_ptr<VulkanTexture> patternTexture() { return rgbaTexture(kSide, kSide, texel); }
    std::shared_ptr<VulkanTexture> maskTexture()
    {
        Image image;
        image.allocate(ImageFormat::Gray8, {kSide, kSide}, 1, 1);
        for (uint64_t y = 0; y < kSide; ++y)
            for (uint64_t x = 0; x < kSide; ++x)
                image.getData(0, 0)[y * kSide + x] = maskTexel(x, y);
        return load(image);
    }

    // A BC1 cube of flat blocks (colour 0, every index 0) with faces of side x side texels, one
    // colour per face, looked at face by face on an 8 x 8 target: the quad's own positions are
    // the sampling directions, the matrix only lays them flat.
    void expectCubeFaces(uint64_t side)
    {
        struct Face {
            const char* name;
            int axis;
            float sign;
            uint16_t rgb565;
            Rgba expected;
        };
        // Layers in Vulkan's cube order: +X, -X, +Y, -Y, +Z, -Z.
        const Face faces[] = {
            {"+X red", 0, 1.f, 0xF800, {255, 0, 0, 255}},     {"-X green", 0, -1.f, 0x07E0, {0, 255, 0, 255}},
            {"+Y blue", 1, 1.f, 0x001F, {0, 0, 255, 255}},    {"-Y yellow", 1, -1.f, 0xFFE0, {255, 255, 0, 255}},
            {"+Z magenta", 2, 1.f, 0xF81F, {255, 0, 255, 255}}, {"-Z cyan", 2, -1.f, 0x07FF, {0, 255, 255, 255}},
        };
        Image cube;
        cube.allocate(ImageFormat::DXT1, {side, side}, 6, 1);
        for (uint64_t layer = 0; layer < 6; ++layer) {
            uint8_t* data = cube.getData(layer, 0);
            std::fill(data, data + cube.bytesPerLayer(0), 0);
            for (uint64_t block = 0; block < cube.bytesPerLayer(0); block += 8) {
                data[block] = uint8_t(faces[layer].rgb565 & 0xFF);
                data[block + 1] = uint8_t(faces[layer].rgb565 >> 8);
            }
        }
        const auto texture = load(cube);

        VulkanFrameRecorder recorder(backend, 8, 8);
        for (const Face& face : faces) {
            SCOPED_TRACE(face.name);
            const int a = (face.axis + 1) % 3;
            const int b = (face.axis + 2) % 3;
            MeshData data = fullQuad();
            for (Vertex& v : data.vertices) {
                const glm::vec2 corner(v.pos.x, v.pos.y);
                v.pos = glm::vec4(0.f, 0.f, 0.f, 1.f);
                v.pos[face.axis] = face.sign;
                v.pos[a] = corner.x;
                v.pos[b] = corner.y;
            }
            // Screen x from component a, y from component b, depth 0 before the correction.
            glm::mat4 flatten(0.f);
            flatten[a][0] = 1.f;
            flatten[b][1] = 1.f;
            flatten[3][3] = 1.f;
            auto sky = entity(Shader::Skybox, mesh(data));
            sky->setTexture(texture);
            const auto frame = drawFrame(recorder, {sky}, clipCorrection() * flatten);
            // Filtering blends a face's edge texels with the next face's: a pixel is checked where
            // its sample lies between two texel centres of the face on both axes (every pixel of
            // 8-texel faces); a face of one texel has no such point and is checked, more loosely,
            // at the four pixels around its centre.
            const auto inside = [&](uint32_t at) {
                const double texel = (at + 0.5) * double(side) / 8 - 0.5;
                return side == 1 ? at == 3 || at == 4 : texel >= 0 && texel <= double(side) - 1;
            };
            const int tolerance = side == 1 ? 40 : 2;
            for (uint32_t y = 0; y < 8; ++y)
                for (uint32_t x = 0; x < 8; ++x)
                    if (inside(x) && inside(y)) {
                        EXPECT_TRUE(pixelNear(recorder.pixel(frame, x, y), face.expected, tolerance))
                            << "at " << x << ", " << y;
                    }
        }
    }

    void expectEveryPixel(VulkanFrameRecorder& recorder, const std::vector<uint8_t>& frame,
                          const std::function<glm::vec4(uint32_t, uint32_t)>& expected, int tolerance = 2)
    {
        for (uint32_t y = 0; y < recorder.height(); ++y)
            for (uint32_t x = 0; x < recorder.width(); ++x)
                EXPECT_TRUE(pixelNear(recorder.pixel(frame, x, y), toBytes(expected(x, y)), tolerance))
                    << "at " << x << ", " << y;
    }
};

TEST_F(VulkanDrawPixelsTest, EachShaderComputesItsRowOnAFullQuad)
{
    const glm::vec4 block(0.8f, 0.6f, 1.0f, 0.5f);
    const glm::vec4 vertex(1.0f, 0.5f, 0.25f, 0.8f);
    const float brightness = 0.5f;
    enum class Source { None, Pattern, Mask };
    struct Case {
        const char* name;
        Shader shader;
        Source texture;
        std::function<glm::vec4(uint32_t, uint32_t)> expected;
    };
    const Case cases[] = {
        {"PureColor: block x vertex colour", Shader::PureColor, Source::None,
         [&](uint32_t, uint32_t) { return block * vertex; }},
        {"PureTexture: block x texel", Shader::PureTexture, Source::Pattern,
         [&](uint32_t x, uint32_t y) { return block * unit(texel(x, y)); }},
        {"ColorTexture: block x vertex colour x texel", Shader::ColorTexture, Source::Pattern,
         [&](uint32_t x, uint32_t y) { return block * vertex * unit(texel(x, y)); }},
        {"Text: vertex rgb, alpha the mask's red", Shader::Text, Source::Mask,
         [&](uint32_t x, uint32_t y) { return glm::vec4(glm::vec3(vertex), maskTexel(x, y) / 255.f); }},
        // Green reads one texel to the right, blue one texel down (both wrapping), each channel
        // scaled by the brightness in pos.w.
        {"ChromaticAberration: a coordinate per channel", Shader::ChromaticAberration, Source::Pattern,
         [&](uint32_t x, uint32_t y) {
             return glm::vec4(unit(texel(x, y)).r * brightness, unit(texel((x + 1) % kSide, y)).g * brightness,
                              unit(texel(x, (y + 1) % kSide)).b * brightness, 1.f);
         }},
    };

    VulkanFrameRecorder recorder(backend, kSide, kSide);
    const auto pattern = patternTexture();
    const auto mask = maskTexture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data = fullQuad(vertex);
        if (c.shader == Shader::ChromaticAberration) {
            // tex carries red's coordinate, color.xy green's and color.zw blue's.
            const float texelStep = 1.f / kSide;
            for (Vertex& v : data.vertices) {
                v.pos.w = brightness;
                v.color = glm::vec4(v.tex.x + texelStep, v.tex.y, v.tex.x, v.tex.y + texelStep);
            }
        }
        auto drawn = entity(c.shader, mesh(data), block);
        if (c.texture == Source::Pattern)
            drawn->setTexture(pattern);
        if (c.texture == Source::Mask)
            drawn->setTexture(mask);
        const auto frame = drawFrame(recorder, {drawn}, clipCorrection(), {0.f, 0.f, 0.f, 0.f});
        expectEveryPixel(recorder, frame, c.expected);
    }
}

// Binding 1 then holds the placeholder: one opaque white texel.
TEST_F(VulkanDrawPixelsTest, WithoutATextureSamplingShadersReadOpaqueWhite)
{
    const glm::vec4 block(0.8f, 0.6f, 0.4f, 0.5f);
    const glm::vec4 vertex(0.5f, 1.0f, 0.25f, 0.8f);
    const glm::vec4 white(1.f);
    struct Case {
        const char* name;
        Shader shader;
        glm::vec4 expected;
    };
    const Case cases[] = {
        {"PureColor samples nothing", Shader::PureColor, block * vertex},
        {"PureTexture", Shader::PureTexture, block * white},
        {"ColorTexture", Shader::ColorTexture, block * vertex * white},
        {"Text", Shader::Text, glm::vec4(glm::vec3(vertex), white.r)},
        {"Skybox, a cube placeholder", Shader::Skybox, white},
    };
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drawn = entity(c.shader, mesh(fullQuad(vertex)), block);
        const auto frame = drawFrame(recorder, {drawn}, clipCorrection());
        expectEveryPixel(recorder, frame, [&](uint32_t, uint32_t) { return c.expected; });
    }
}

// Pins uploads that took a picture's rows as packed: a picture with padded rows, or cut from a
// larger one, showed the padding and shifted rows. Each format the backend takes, drawn texel for
// texel, on a fresh texture and on a reload of one of the same shape.
TEST_F(VulkanDrawPixelsTest, PicturesWithPaddedRowsUploadRowByRow)
{
    struct Format {
        const char* name;
        ImageFormat format;
        uint64_t bytes; // per texel
        int order[4];   // the byte of each of r, g, b, a; -1 for none
    };
    const Format formats[] = {
        {"Gray8", ImageFormat::Gray8, 1, {0, -1, -1, -1}}, {"RGB24", ImageFormat::RGB24, 3, {0, 1, 2, -1}},
        {"BGR24", ImageFormat::BGR24, 3, {2, 1, 0, -1}},   {"RGBA32", ImageFormat::RGBA32, 4, {0, 1, 2, 3}},
        {"BGRA32", ImageFormat::BGRA32, 4, {2, 1, 0, 3}},
    };
    // What the draw shows of texel (x, y): the grey level as the text shader's alpha, colours as
    // the pure-texture shader's, opaque where the format has no alpha.
    const glm::vec4 vertex(1.f);
    const auto expected = [&](const Format& f, uint32_t x, uint32_t y) {
        const Rgba t = texel(x, y);
        if (f.format == ImageFormat::Gray8)
            return glm::vec4(glm::vec3(vertex), t[0] / 255.f);
        return unit({t[0], t[1], t[2], f.order[3] < 0 ? uint8_t(255) : t[3]});
    };
    // The texels at (x0, y0) of a picture whose rows are stride bytes apart; every other byte
    // one the draw would show.
    const auto fill = [&](std::vector<uint8_t>& bytes, const Format& f, uint64_t stride, uint64_t x0, uint64_t y0) {
        std::fill(bytes.begin(), bytes.end(), uint8_t(0xA5));
        for (uint64_t y = 0; y < kSide; ++y)
            for (uint64_t x = 0; x < kSide; ++x) {
                const Rgba t = texel(x, y);
                for (int channel = 0; channel < 4; ++channel)
                    if (f.order[channel] >= 0)
                        bytes[(y0 + y) * stride + (x0 + x) * f.bytes + uint64_t(f.order[channel])] = t[channel];
            }
    };

    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (const Format& f : formats) {
        for (const bool cut : {false, true}) {
            for (const bool reload : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (cut ? ", cut from a larger picture" : ", rows padded") +
                             (reload ? ", reloaded" : ", fresh"));
                // Rows 32 bytes apart; a cut takes the 4 x 4 at (1, 2) of a 7 x 6 picture.
                const uint64_t stride = cut ? 7 * f.bytes : 32;
                std::vector<uint8_t> bytes(stride * (cut ? 6 : kSide));
                fill(bytes, f, stride, cut ? 1 : 0, cut ? 2 : 0);
                Image whole(f.format, {cut ? 7u : kSide, cut ? 6u : kSide}, bytes.data(), stride);
                Image picture = cut ? whole.subImageNoCopy({1, 2}, {kSide, kSide})
                                    : Image(f.format, {kSide, kSide}, bytes.data(), stride);
                ASSERT_NE(picture.bytesPerRow(0), picture.bytesUsedPerRow(0));

                auto texture = std::static_pointer_cast<VulkanTexture>(backend->createTexture());
                if (reload) {
                    Image other;
                    other.allocate(f.format, {kSide, kSide}, 1, 1);
                    std::fill(other.getData(0, 0), other.getData(0, 0) + other.bytesPerLayer(0), uint8_t(0));
                    texture->load(other);
                }
                texture->load(picture);
                auto drawn = entity(f.format == ImageFormat::Gray8 ? Shader::Text : Shader::PureTexture,
                                    mesh(fullQuad(vertex)), glm::vec4(1.f));
                drawn->setTexture(texture);
                const auto frame = drawFrame(recorder, {drawn}, clipCorrection());
                expectEveryPixel(recorder, frame, [&](uint32_t x, uint32_t y) { return expected(f, x, y); });
            }
        }
    }
}

// A BC1 cube of flat blocks (colour 0, every index 0), one colour per face, looked at face by
// face: the quad's own positions are the sampling directions, the matrix only lays them flat.
// Faces of 8 x 8 texels on an 8 x 8 target put every pixel centre on a texel centre, so no
// sample blends across a face edge.
TEST_F(VulkanDrawPixelsTest, SkyboxSamplesTheCubeFaceOfEachDirection) { expectCubeFaces(8); }

// Pins a staging buffer sized by bits per texel, not by 4 x 4 blocks: faces that are not a
// multiple of 4 texels had fewer staging bytes than the device copied out of it. Every face
// size the DDS reader takes for its one block format, drawn face by face.
TEST_F(VulkanDrawPixelsTest, CubeFacesOfAnySizeUploadWholeBlocks)
{
    for (const uint64_t side : {1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        SCOPED_TRACE("faces of " + std::to_string(side) + " texels");
        expectCubeFaces(side);
        if (HasFailure())
            return;
    }
}

TEST_F(VulkanDrawPixelsTest, NormalBlendsOverTheTargetAndOffReplacesIt)
{
    const glm::vec4 source(0.9f, 0.5f, 0.1f, 0.25f);
    struct Case {
        const char* name;
        BlendMode blend;
        glm::vec4 old;
        glm::vec4 expected;
    };
    const glm::vec4 opaque(0.2f, 0.4f, 0.6f, 1.f);
    const glm::vec4 halfAlpha(0.2f, 0.4f, 0.6f, 0.5f);
    const auto normal = [&](const glm::vec4& old) {
        return glm::vec4(glm::vec3(source) * source.a + glm::vec3(old) * (1.f - source.a),
                         source.a + old.a * (1.f - source.a));
    };
    const Case cases[] = {
        {"normal over opaque", BlendMode::Normal, opaque, normal(opaque)},
        {"normal over half alpha", BlendMode::Normal, halfAlpha, normal(halfAlpha)},
        {"off replaces", BlendMode::Off, opaque, source},
    };
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drawn = entity(Shader::PureColor, mesh(fullQuad()), source, c.blend);
        const auto frame = drawFrame(recorder, {drawn}, clipCorrection(), {c.old.r, c.old.g, c.old.b, c.old.a});
        expectEveryPixel(recorder, frame, [&](uint32_t, uint32_t) { return c.expected; }, 1);
    }
}

// Front is clockwise on screen: the generated quad is, under the frame loop's y flip, and is not
// without it.
TEST_F(VulkanDrawPixelsTest, ClockwiseOnScreenIsDrawnAndItsReverseCulled)
{
    glm::mat4 noFlip = clipCorrection();
    noFlip[1][1] = 1.f;
    struct Case {
        const char* name;
        std::vector<int> indices;
        glm::mat4 viewProjection;
        bool drawn;
    };
    const Case cases[] = {
        {"generated order, flipped", {0, 1, 2, 2, 3, 0}, clipCorrection(), true},
        {"reversed order, flipped", {0, 2, 1, 2, 0, 3}, clipCorrection(), false},
        {"generated order, not flipped", {0, 1, 2, 2, 3, 0}, noFlip, false},
        {"reversed order, not flipped", {0, 2, 1, 2, 0, 3}, noFlip, true},
    };
    const glm::vec4 colour(0.f, 1.f, 0.f, 1.f);
    const glm::vec4 clear(0.f, 0.f, 1.f, 1.f);
    VulkanFrameRecorder recorder(backend, kSide, kSide);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data = fullQuad();
        data.indices = c.indices;
        auto drawn = entity(Shader::PureColor, mesh(data), colour);
        const auto frame = drawFrame(recorder, {drawn}, c.viewProjection, {clear.r, clear.g, clear.b, clear.a});
        expectEveryPixel(recorder, frame, [&](uint32_t, uint32_t) { return c.drawn ? colour : clear; });
    }
}

} // namespace
