// ctest-labels: gl
// Entity drawing and render passes of the OpenGL backend on llvmpipe, judged by the pixels read
// back from the render texture and by the GL calls the table saw.
#include "render/Camera.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/image/Image.h"
#include "render/opengl/GlCallRecorder.h"
#include "render/opengl/GlEntity.h"
#include "render/opengl/GlRenderPass.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/ShaderMapOGL.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"
#include "support/EntityChain.h"
#include "support/FreshProcess.h"
#include "support/Thrown.h"

#include <glm/gtc/matrix_transform.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Veyr::BlendMode;
using Veyr::EntityVisibility;
using Veyr::IEntity;
using Veyr::Image;
using Veyr::ImageFormat;
using Veyr::LoadAction;
using Veyr::Shader;
using VeyrTest::thrownText;

using Rgba = std::array<int, 4>;

constexpr int kSize = 64;

std::string show(const Rgba& c)
{
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + ")";
}

::testing::AssertionResult near(const Rgba& actual, const Rgba& expected, int tolerance = 2)
{
    for (size_t i = 0; i < 4; ++i)
        if (std::abs(actual[i] - expected[i]) > tolerance)
            return ::testing::AssertionFailure() << show(actual) << " instead of " << show(expected);
    return ::testing::AssertionSuccess();
}

// A w x h RGBA image whose pixel (x, y), y counted from the first row, is colour(x, y); layers
// share the pattern unless colour looks at the layer.
Image makeImage(int w, int h, int layers, const std::function<Rgba(int x, int y, int layer)>& colour)
{
    Image image;
    image.allocate(ImageFormat::RGBA32, {uint64_t(w), uint64_t(h)}, uint64_t(layers), 1);
    for (int l = 0; l < layers; ++l) {
        uint8_t* p = image.getData(uint64_t(l), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgba c = colour(x, y, l);
                for (int i = 0; i < 4; ++i)
                    p[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(i)] = uint8_t(c[size_t(i)]);
            }
    }
    return image;
}

// Rows of the image from the first: red, green, blue, white.
const Rgba kRows[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

class GlDrawTest : public VeyrTest::GlBackendFixture {
protected:
    void SetUp() override
    {
        GlBackendFixture::SetUp();
        backend = makeOwned();
        target = backend->createRenderTexture(kSize, kSize, Veyr::SharedTextureAccess::None, {}, {});
        ASSERT_TRUE(target);
        target->setClearColor({0.f, 0.f, 0.f, 1.f});
        camera = backend->createCamera(glm::mat4(1.f), {});
        pass = target->createRenderPass(camera, nullptr);
    }
    void TearDown() override
    {
        pass.reset();
        camera.reset();
        target.reset();
        backend.reset();
        GlBackendFixture::TearDown();
    }

    // A quad from (x0, y0) to (x1, y1) in clip space at depth z, texture v = 0 along its top
    // edge; every vertex has the colour vColor and position w.
    std::shared_ptr<Veyr::IMesh> quad(float x0 = -1.f, float y0 = -1.f, float x1 = 1.f, float y1 = 1.f, float z = 0.f,
                                      glm::vec4 vColor = {1.f, 1.f, 1.f, 1.f}, float w = 1.f,
                                      Veyr::Optional<glm::vec2> tex = {})
    {
        auto vertex = [&](float x, float y, float u, float v) {
            Veyr::Vertex out{};
            out.pos = {x, y, z, w};
            out.tex = tex ? *tex : glm::vec2(u, v);
            out.color = vColor;
            return out;
        };
        return backend->createMeshFromVertices(
            {vertex(x0, y1, 0.f, 0.f), vertex(x1, y1, 1.f, 0.f), vertex(x1, y0, 1.f, 1.f), vertex(x0, y0, 0.f, 1.f)},
            {0, 1, 2, 0, 2, 3});
    }

    std::shared_ptr<IEntity> entity(Shader shader, std::shared_ptr<Veyr::IMesh> mesh,
                                    std::shared_ptr<Veyr::ITexture> texture = nullptr,
                                    glm::vec4 colour = {1.f, 1.f, 1.f, 1.f})
    {
        auto e = backend->createEntity();
        e->setShader(shader);
        e->setMesh(std::move(mesh));
        e->setTexture(std::move(texture));
        e->color = colour;
        return e;
    }

    std::shared_ptr<Veyr::ITexture> texture(const Image& image)
    {
        auto t = backend->createTexture();
        t->load(image);
        return t;
    }
    std::shared_ptr<Veyr::ITexture> rowsTexture()
    {
        return texture(makeImage(4, 4, 1, [](int, int y, int) { return kRows[y]; }));
    }

    void drawOnly(const std::shared_ptr<IEntity>& e, LoadAction action = LoadAction::Clear)
    {
        pass->removeExistingItems();
        pass->add(camera);
        pass->add(e);
        pass->drawWithoutWaiting(action);
    }

    // The pixel at (x, y) counted from the top-left corner, read from the render texture.
    Rgba pixel(int x, int y)
    {
        Rgba out{};
        auto& fb = *static_cast<Veyr::RenderTexture_OGL&>(*target).framebuffer;
        backend->job([&](Veyr::GlContext& gl) {
            gl.bindFramebuffer(*fb.id);
            uint8_t bytes[4] = {};
            readPixels(x, kSize - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
            for (size_t i = 0; i < 4; ++i)
                out[i] = bytes[i];
        });
        return out;
    }
    // The pixel under clip-space (x, y).
    Rgba pixelAt(float x, float y)
    {
        return pixel(int((x + 1.f) / 2.f * kSize), int((1.f - y) / 2.f * kSize));
    }

    VeyrTest::RawGl::Proc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)> readPixels{"glReadPixels"};
    std::shared_ptr<VeyrTest::TestBackendOGL> backend;
    std::shared_ptr<Veyr::IRenderTexture> target;
    std::shared_ptr<Veyr::ICamera> camera;
    std::unique_ptr<Veyr::IRenderPass> pass;
};

// One full-target quad per case, drawn over black; the pixel the case names must come out.
TEST_F(GlDrawTest, EachShaderGivesItsColours)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<IEntity>()> make;
        int x, y; // target pixel, from the top-left
        Rgba expected;
    };
    const std::vector<Case> cases = {
        // v = 0 along the top edge: the image's first row, red, at the top; its last at the bottom.
        {"PureTexture top", [&] { return entity(Shader::PureTexture, quad(), rowsTexture()); }, 32, 8, kRows[0]},
        {"PureTexture bottom", [&] { return entity(Shader::PureTexture, quad(), rowsTexture()); }, 32, 56, kRows[3]},
        {"PureTexture times uColor",
         [&] { return entity(Shader::PureTexture, quad(), rowsTexture(), {0.5f, 1.f, 1.f, 1.f}); }, 32, 56,
         {128, 255, 255, 255}},
        {"Chaperone as PureTexture", [&] { return entity(Shader::Chaperone, quad(), rowsTexture()); }, 32, 8, kRows[0]},
        {"PureColor: uColor times vColor",
         [&] { return entity(Shader::PureColor, quad(-1, -1, 1, 1, 0, {0.f, 1.f, 0.5f, 1.f}), nullptr, {1.f, 0.5f, 1.f, 1.f}); },
         32, 32, {0, 128, 128, 255}},
        {"ColorTexture: texture times uColor times vColor",
         [&] {
             return entity(Shader::ColorTexture, quad(-1, -1, 1, 1, 0, {1.f, 1.f, 0.5f, 1.f}), rowsTexture(),
                           {1.f, 1.f, 1.f, 0.5f});
         },
         32, 56, {255, 255, 128, 128}},
        // Coverage comes from the red channel alone: the glyph texture's alpha is opaque.
        {"Text: coverage from red",
         [&] {
             auto glyph = texture(makeImage(2, 2, 1, [](int, int, int) { return Rgba{128, 0, 0, 255}; }));
             return entity(Shader::Text, quad(), glyph, {0.f, 1.f, 0.f, 1.f});
         },
         32, 32, {0, 255, 0, 128}},
        // Red at the vertex's texture coordinate (first row), green at vColor.xy (second row),
        // blue at vColor.zw (third row), all scaled by pos.w.
        {"ChromaticAberration",
         [&] {
             return entity(Shader::ChromaticAberration,
                           quad(-1, -1, 1, 1, 0, {0.5f, 0.375f, 0.5f, 0.625f}, 0.5f, glm::vec2(0.5f, 0.125f)),
                           rowsTexture());
         },
         32, 32, {128, 128, 128, 255}},
        // A small quad in front of the eye looks through +Z (layer 4); one off to the right
        // and near the eye through +X (layer 0).
        {"Skybox +Z",
         [&] {
             auto cube = texture(makeImage(2, 2, 6, [](int, int, int l) {
                 return Rgba{l * 40, 255 - l * 40, l == 4 ? 255 : 0, 255};
             }));
             return entity(Shader::Skybox, quad(-0.2f, -0.2f, 0.2f, 0.2f, 0.5f), cube);
         },
         32, 32, {160, 95, 255, 255}},
        {"Skybox +X",
         [&] {
             auto cube = texture(makeImage(2, 2, 6, [](int, int, int l) {
                 return Rgba{l * 40, 255 - l * 40, l == 4 ? 255 : 0, 255};
             }));
             return entity(Shader::Skybox, quad(0.6f, -0.1f, 0.9f, 0.1f, 0.1f), cube);
         },
         56, 32, {0, 255, 0, 255}},
    };
    // Pixel centres fall half a pixel off the texel centres: linear filtering mixes in a few
    // percent of the neighbouring row.
    const int tolerance = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drawOnly(c.make());
        EXPECT_TRUE(near(pixel(c.x, c.y), c.expected, tolerance));
    }
}

TEST_F(GlDrawTest, AnApplicationRectangleTextureSamplesInTexels)
{
    // 640 x 480, GL rows bottom-up: bottom-left red, bottom-right green, top-left blue,
    // top-right white.
    VeyrTest::RawGl raw;
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)> texImage{
        "glTexImage2D"};
    VeyrTest::RawGl::Proc<void (*)(GLsizei, const GLuint*)> deleteTextures{"glDeleteTextures"};
    GLuint name = 0;
    backend->job([&](Veyr::GlContext&) {
        name = raw.makeTexture(GL_TEXTURE_RECTANGLE);
        std::vector<uint8_t> texels(640 * 480 * 4);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const Rgba c = y < 240 ? (x < 320 ? kRows[0] : kRows[1]) : (x < 320 ? kRows[2] : kRows[3]);
                for (size_t i = 0; i < 4; ++i)
                    texels[(size_t(y) * 640 + size_t(x)) * 4 + i] = uint8_t(c[i]);
            }
        const GLint previous = raw.integer(GL_TEXTURE_BINDING_RECTANGLE);
        raw.glBindTexture(GL_TEXTURE_RECTANGLE, name);
        texImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, 640, 480, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        raw.glBindTexture(GL_TEXTURE_RECTANGLE, GLuint(previous));
    });
    Veyr_GLTexture record{{Veyr_GraphicsAPI_OpenGL}, name, nullptr};
    auto wrapped = backend->createTextureFromPointer(record.header);
    ASSERT_TRUE(wrapped);

    auto e = entity(Shader::PureTexture, quad(), wrapped);
    VeyrTest::GlCallRecorder<&GL::glUniform2f> texSize;
    drawOnly(e);
    ASSERT_EQ(texSize.count(), 1u);
    EXPECT_EQ(std::get<1>(texSize.calls()[0]), 640.f);
    EXPECT_EQ(std::get<2>(texSize.calls()[0]), 480.f);
    // v = 0 (top edge) lands on GL row 480 after the mirror: the top of the target shows the
    // texture's top.
    EXPECT_TRUE(near(pixel(8, 8), kRows[2]));
    EXPECT_TRUE(near(pixel(56, 8), kRows[3]));
    EXPECT_TRUE(near(pixel(8, 56), kRows[0]));
    EXPECT_TRUE(near(pixel(56, 56), kRows[1]));

    e.reset();
    wrapped.reset();
    backend->job([&](Veyr::GlContext&) { deleteTextures(1, &name); });
}

TEST_F(GlDrawTest, AShaderWithoutTextsFailsTheDraw)
{
    auto e = entity(static_cast<Shader>(7), quad(), rowsTexture());
    pass->add(e);
    EXPECT_EQ(thrownText([&] { pass->drawWithoutWaiting(LoadAction::Clear); }),
              "Rendering error: Unknown shader: " + Veyr::stringForEnumImpl(static_cast<Shader>(7)));
}

// A parent quad on the left half, its child on the right half.
TEST_F(GlDrawTest, VisibilityAndMaskChooseWhatOfTheTreeIsDrawn)
{
    struct Case {
        const char* name;
        EntityVisibility visibility;
        uint32_t parentMask;
        bool parentDrawn;
        bool childDrawn;
    };
    const Case cases[] = {
        {"visible", EntityVisibility::Visible, ~0u, true, true},
        {"children only", EntityVisibility::ChildrenOnly, ~0u, false, true},
        {"hidden", EntityVisibility::Hidden, ~0u, false, false},
        {"a value above hidden", static_cast<EntityVisibility>(7), ~0u, false, false},
        {"mask sharing no bit", EntityVisibility::Visible, 0b10, false, true},
    };
    camera->layerMask = 0b01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = entity(Shader::PureColor, quad(-1, -1, 0, 1), nullptr, {1.f, 0.f, 0.f, 1.f});
        auto child = entity(Shader::PureColor, quad(0, -1, 1, 1), nullptr, {0.f, 1.f, 0.f, 1.f});
        child->layerMask = 0b01;
        parent->addChild(child);
        parent->visibility = c.visibility;
        parent->layerMask = c.parentMask;
        drawOnly(parent);
        EXPECT_TRUE(near(pixelAt(-0.5f, 0.f), c.parentDrawn ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 0, 255}));
        EXPECT_TRUE(near(pixelAt(0.5f, 0.f), c.childDrawn ? Rgba{0, 255, 0, 255} : Rgba{0, 0, 0, 255}));
    }
}

TEST_F(GlDrawTest, AChildIsPlacedByParentTimesChild)
{
    // Parent moves right by 0.5, child halves: parent x child covers x in [0, 1]; child x
    // parent would cover [-0.25, 0.75].
    auto parent = backend->createEntity();
    parent->getTransform().xform = glm::translate(glm::mat4(1.f), glm::vec3(0.5f, 0.f, 0.f));
    auto child = entity(Shader::PureColor, quad(), nullptr, {0.f, 0.f, 1.f, 1.f});
    child->getTransform().xform = glm::scale(glm::mat4(1.f), glm::vec3(0.5f, 0.5f, 1.f));
    parent->addChild(child);
    drawOnly(parent);
    EXPECT_TRUE(near(pixelAt(-0.1f, 0.f), {0, 0, 0, 255}));
    EXPECT_TRUE(near(pixelAt(0.9f, 0.f), {0, 0, 255, 255}));
}

TEST_F(GlDrawTest, NormalBlendingMixesWithTheTargetAndOffReplacesIt)
{
    struct Case {
        BlendMode mode;
        Rgba expected;
    };
    const Case cases[] = {{BlendMode::Normal, {128, 0, 127, 191}}, {BlendMode::Off, {255, 0, 0, 128}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Veyr::stringForEnumImpl(c.mode));
        target->setClearColor({0.f, 0.f, 1.f, 1.f});
        auto e = entity(Shader::PureColor, quad(), nullptr, {1.f, 0.f, 0.f, 0.5f});
        e->blendMode = c.mode;
        drawOnly(e);
        EXPECT_TRUE(near(pixel(32, 32), c.expected));
    }
}

TEST_F(GlDrawTest, AnEntityWithoutATextureOfOursKeepsThePreviousBinding)
{
    // The second entity has no texture: it samples the first one's.
    auto first = entity(Shader::PureTexture, quad(-1, -1, 0, 1), rowsTexture());
    auto second = entity(Shader::PureTexture, quad(0, -1, 1, 1));
    pass->add(first);
    pass->add(second);
    pass->drawWithoutWaiting(LoadAction::Clear);
    // Linear filtering mixes a few percent of the neighbouring row into these pixels.
    EXPECT_TRUE(near(pixel(48, 8), kRows[0], 10));
    EXPECT_TRUE(near(pixel(48, 56), kRows[3], 10));
}

TEST_F(GlDrawTest, ACameraRectangleCountsRowsFromTheTopAndEqualRectanglesSetTheViewportOnce)
{
    auto big = backend->createRenderTexture(400, 600, Veyr::SharedTextureAccess::None, {}, {});
    auto first = backend->createCamera(glm::mat4(1.f), Veyr::Rect<int>{100, 50, 300, 250});
    auto second = backend->createCamera(glm::mat4(1.f), Veyr::Rect<int>{100, 50, 300, 250});
    auto onBig = big->createRenderPass(first, entity(Shader::PureColor, quad()));
    onBig->add(second);
    onBig->add(entity(Shader::PureColor, quad()));
    VeyrTest::GlCallRecorder<&GL::glViewport> viewports;
    onBig->drawWithoutWaiting(LoadAction::Load);
    ASSERT_EQ(viewports.count(), 1u);
    EXPECT_EQ(viewports.calls()[0], std::make_tuple(100, 350, 200, 200));
}

TEST_F(GlDrawTest, ClearPaintsTheClearColourAndLoadKeepsThePixels)
{
    target->setClearColor({0.25f, 0.5f, 0.75f, 1.f});
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_TRUE(near(pixel(5, 5), {64, 128, 191, 255}));
    target->setClearColor({1.f, 0.f, 0.f, 1.f});
    pass->drawWithoutWaiting(LoadAction::Load);
    EXPECT_TRUE(near(pixel(5, 5), {64, 128, 191, 255}));
}

TEST_F(GlDrawTest, ARenderTexturePassFencesOnlyWhenTimingIsWanted)
{
    pass->add(entity(Shader::PureColor, quad()));
    VeyrTest::GlCallRecorder<&GL::glFenceSync> fences;
    VeyrTest::GlCallRecorder<&GL::glClientWaitSync> waits;
    EXPECT_FALSE(pass->drawImpl(LoadAction::Clear, false));
    EXPECT_EQ(fences.count(), 0u);

    Veyr::IRenderPass::Waiter waiter = pass->drawImpl(LoadAction::Clear, true);
    ASSERT_TRUE(waiter);
    EXPECT_EQ(fences.count(), 1u);
    EXPECT_EQ(waits.count(), 0u);
    const Veyr::VSyncTimingInfo info = waiter();
    EXPECT_EQ(waits.count(), 1u);
    EXPECT_GT(info.frameInterval.count(), 0);

    pass->draw(LoadAction::Clear);
    EXPECT_EQ(fences.count(), 2u);
    EXPECT_EQ(waits.count(), 2u);
}

TEST_F(GlDrawTest, APassOnAFramebufferWithoutANameThrowsBeforeAnyGlWork)
{
    auto empty = std::make_shared<Veyr::GlRenderPass::Framebuffer>(backend);
    Veyr::GlRenderPass orphan(target, empty, nullptr);
    const int before = backend->counts.makeCurrent;
    EXPECT_EQ(thrownText([&] { orphan.drawImpl(LoadAction::Clear, false); }), "null id");
    EXPECT_EQ(backend->counts.makeCurrent, before);
}

TEST_F(GlDrawTest, ARenderTextureDrawnByOnePassIsSampledUprightByAnEntityOfAnother)
{
    // Half the target's size, so the sampling is by coordinates, not texel for texel.
    auto source = backend->createRenderTexture(kSize / 2, kSize / 2, Veyr::SharedTextureAccess::None, {}, {});
    ASSERT_TRUE(source);
    source->setClearColor({1.f, 1.f, 1.f, 1.f});
    auto first = source->createRenderPass(camera, nullptr);
    first->add(entity(Shader::PureColor, quad(-1.f, 0.f, 1.f, 1.f, 0.f, {0.f, 0.f, 1.f, 1.f})));
    first->drawWithoutWaiting(LoadAction::Clear);

    drawOnly(entity(Shader::PureTexture, quad(), source->getTexture()));
    EXPECT_TRUE(near(pixel(32, 8), {0, 0, 255, 255}, 10));
    EXPECT_TRUE(near(pixel(32, 56), {255, 255, 255, 255}, 10));
}

TEST_F(GlDrawTest, EntitiesShareOneShaderMapThatGoesWithTheLast)
{
    auto a = std::static_pointer_cast<Veyr::GlEntity>(backend->createEntity());
    auto b = std::static_pointer_cast<Veyr::GlEntity>(backend->createEntity());
    EXPECT_EQ(a->shaderMap, b->shaderMap);
    std::weak_ptr<Veyr::ShaderMap_OGL> old = a->shaderMap;
    a.reset();
    b.reset();
    EXPECT_TRUE(old.expired());
    auto c = std::static_pointer_cast<Veyr::GlEntity>(backend->createEntity());
    EXPECT_TRUE(c->shaderMap->shaders().empty());
}

// A chain of entities deeper than a thread's stack would hold one call per level is drawn whole,
// on a small stack that a draw nesting one call per level overflows in every build type: only
// the leaf has a mesh, drawn once the walk has come down the chain. Each depth runs in a fresh
// process, so that a stack overflow names its case and spares the others; the context is made
// there alone, on the small stack, of which llvmpipe takes about 50 KiB in a sanitized build.
constexpr size_t kDepthStack = 256 * 1024;

class GlChainGround : public VeyrTest::DepthGround<GlDrawTest, int> {
protected:
    void walk(const int& depth) override
    {
        std::shared_ptr<IEntity> root = VeyrTest::chainAbove(entity(Shader::PureColor, quad(), nullptr, {1.f, 0.f, 0.f, 1.f}),
                                                             depth, [&] { return backend->createEntity(); });
        drawOnly(root);
        EXPECT_TRUE(near(pixelAt(0.f, 0.f), {255, 0, 0, 255}));
        pass->removeExistingItems();
    }
};

class GlDrawDepthTest : public ::testing::TestWithParam<int> {};

TEST_P(GlDrawDepthTest, ChainIsDrawnWhole)
{
    const int depth = GetParam();
    VeyrTest::inFreshProcess([&] { GlChainGround().run(depth, kDepthStack); });
}

// As deep as the backend-neutral walks go at 1,000 and 10,000 levels; 10,000 levels of a draw
// that keeps two matrices a level take more than 1 MiB, four times the stack it runs on.
INSTANTIATE_TEST_SUITE_P(Chains, GlDrawDepthTest, ::testing::Values(1000, 10000));

} // namespace

namespace {

using GlBackbufferPassTest = VeyrTest::GlBackendFixture;

// The test variant presents with eglSwapBuffers and gives no wait function.
TEST_F(GlBackbufferPassTest, APassPresentsOnceAndReportsTheTimeItFinishedOnEveryCall)
{
    auto backend = makeOwned();
    backend->backbufferSize = glm::ivec2(32, 32);
    std::shared_ptr<Veyr::IRenderTarget> backbuffer = backend->backbufferPtr();
    ASSERT_TRUE(backbuffer);
    auto pass = backbuffer->createRenderPass(backend->createCamera(glm::mat4(1.f), {}), nullptr);

    EXPECT_FALSE(pass->drawImpl(LoadAction::Clear, false));
    EXPECT_EQ(backend->counts.present, 1);

    const auto before = std::chrono::system_clock::now();
    Veyr::IRenderPass::Waiter waiter = pass->drawImpl(LoadAction::Clear, true);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(waiter);
    EXPECT_EQ(backend->counts.present, 2);
    const Veyr::VSyncTimingInfo first = waiter();
    const Veyr::VSyncTimingInfo second = waiter();
    EXPECT_GE(first.vsyncTime, before);
    EXPECT_LE(first.vsyncTime, after);
    // Without a frame interval from the variant, the pass's estimate: 16 ms the first time.
    EXPECT_EQ(first.frameInterval, std::chrono::microseconds(16000));
    EXPECT_EQ(second.vsyncTime, first.vsyncTime);
    EXPECT_EQ(second.frameInterval, first.frameInterval);
    EXPECT_EQ(backend->counts.present, 2);
}

} // namespace

namespace {

// A variant that waits for its vertical sync but knows no frame period, so the pass estimates it.
class UnpacedBackend : public VeyrTest::TestBackendOGL {
public:
    using TestBackendOGL::TestBackendOGL;
    std::function<std::chrono::system_clock::time_point()> platformPresentBackbuffer() override
    {
        TestBackendOGL::platformPresentBackbuffer();
        return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); };
    }
};

using GlWaiterAfterPassTest = VeyrTest::GlBackendFixture;

// The waiter of a render texture and of a back buffer with a wait function read the freed pass.
TEST_F(GlWaiterAfterPassTest, AWaiterCalledAfterItsPassIsGoneStillGivesTheEstimate)
{
    struct Case {
        const char* name;
        bool backbuffer;
    };
    for (const Case c : {Case{"render texture", false}, Case{"back buffer with a wait", true}}) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<UnpacedBackend>(alm);
        backend->backbufferSize = glm::ivec2(32, 32);
        std::shared_ptr<Veyr::IRenderTarget> target =
            c.backbuffer ? backend->backbufferPtr()
                         : std::shared_ptr<Veyr::IRenderTarget>(backend->createRenderTexture(
                               32, 32, Veyr::SharedTextureAccess::None, {}, {}));
        ASSERT_TRUE(target);
        auto pass = target->createRenderPass(backend->createCamera(glm::mat4(1.f), {}), nullptr);
        Veyr::IRenderPass::Waiter waiter = pass->drawAndFence(LoadAction::Clear);
        ASSERT_TRUE(waiter);
        pass.reset();
        // The pass's estimate, its fixed first value.
        EXPECT_EQ(waiter().frameInterval, std::chrono::microseconds(16000));
    }
}

} // namespace
