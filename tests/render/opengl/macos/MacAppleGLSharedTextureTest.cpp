// ctest-labels: gl
// Render textures of the Apple GL backend that live in system surfaces: how each is bound, that
// drawing into one and sampling it come out upright, and what a refusal leaves behind.
#include "render/opengl/macos/AppleGLBackend.h"

#include "platform/macos/standin/GlContextControls.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/image/Image.h"
#include "render/opengl/GlContext.h"
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/TextureOGL.h"
#include "render/opengl/macos/MacGlTestSupport.h"
#include "support/Thrown.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Veyr::Base_OGL;
using Veyr::GlContext;
using Veyr::GlTexType;
using Veyr::IRenderingBackend;
using Veyr::SharedTextureAccess;
using Rgba = std::array<int, 4>;

// With the four-row image each row covers 64 / 4 = 16 pixels, which puts the row centres at 8, 24,
// 40 and 56.
constexpr int kSize = 64;

::testing::AssertionResult near(const Rgba& actual, const Rgba& expected)
{
    // Each channel may be off by up to 10: for an expected 255, 245 passes and 244 fails. The
    // failure text holds the actual colour.
    for (size_t i = 0; i < 4; ++i)
        if (std::abs(actual[i] - expected[i]) > 10)
            return ::testing::AssertionFailure() << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                                                 << actual[3] << ")";
    return ::testing::AssertionSuccess();
}

// Fixture with one off-screen backend per test. Tests draw with drawTextured and read back with
// pixel, both counted from the top-left corner, so an expected colour can be read straight off the
// rows of rowsTexture.
class MacAppleGLSharedTextureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the backend exists, so surfaces it makes at any point are covered by the
        // check in TearDown.
        surfacesBefore = Veyr::MacPlatform::MacSurface::liveCount();
        backend = std::shared_ptr<IRenderingBackend>(Veyr::makeAppleGLNoDisplayBackend(lifecycle));
        // An identity matrix, so the quad's corners at -1 and 1 land on the edges of the target.
        camera = backend->createCamera(glm::mat4(1.f), {});
        // Cleared last, so the recorded bindings are those of the test body alone.
        Veyr::MacStandIn::clearSurfaceBindings();
    }
    void TearDown() override
    {
        Veyr::MacStandIn::clearGlFailures();
        Veyr::MacStandIn::acceptEverySurfaceSize();
        // The camera came from the backend and is dropped before it; the surface count is read
        // once both are gone.
        camera.reset();
        backend.reset();
        EXPECT_EQ(Veyr::MacPlatform::MacSurface::liveCount(), surfacesBefore);
    }

    // A full-target quad whose texture row v = 0 is its top edge.
    std::shared_ptr<Veyr::IMesh> quad()
    {
        // White vertices, so a shader that multiplies by the vertex colour leaves the texture's
        // colours as they are.
        auto vertex = [](float x, float y, float u, float v) {
            Veyr::Vertex out{};
            out.pos = {x, y, 0.f, 1.f};
            out.tex = {u, v};
            out.color = {1.f, 1.f, 1.f, 1.f};
            return out;
        };
        // Corners run clockwise from the top left; the two triangles share the diagonal from
        // corner 0 to corner 2.
        return backend->createMeshFromVertices({vertex(-1.f, 1.f, 0.f, 0.f), vertex(1.f, 1.f, 1.f, 0.f),
                                                vertex(1.f, -1.f, 1.f, 1.f), vertex(-1.f, -1.f, 0.f, 1.f)},
                                               {0, 1, 2, 0, 2, 3});
    }
    // Four rows from the top: red, green, blue, white.
    std::shared_ptr<Veyr::ITexture> rowsTexture()
    {
        // Four different colours, so a flip is visible: the top would read white where red
        // belongs.
        const Rgba rows[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
        Veyr::Image image;
        image.allocate(Veyr::ImageFormat::RGBA32, {4, 4}, 1, 1);
        // Rows are packed without gaps. For y = 2, x = 1, i = 2 the index is (2 * 4 + 1) * 4 + 2 =
        // 38, the blue byte of a blue pixel.
        uint8_t* p = image.getData(0, 0);
        for (size_t y = 0; y < 4; ++y)
            for (size_t x = 0; x < 4; ++x)
                for (size_t i = 0; i < 4; ++i)
                    p[(y * 4 + x) * 4 + i] = uint8_t(rows[y][i]);
        auto texture = backend->createTexture();
        texture->load(image);
        return texture;
    }
    void drawTextured(const std::shared_ptr<Veyr::IRenderTexture>& target, std::shared_ptr<Veyr::ITexture> texture)
    {
        auto entity = backend->createEntity();
        entity->setShader(Veyr::Shader::PureTexture);
        entity->setMesh(quad());
        entity->setTexture(std::move(texture));
        // Opaque black is none of the image's colours, so a pixel the quad missed cannot pass for
        // a drawn one.
        target->setClearColor({0.f, 0.f, 0.f, 1.f});
        auto pass = target->createRenderPass(camera, entity);
        // Nothing waits for the drawing here; glReadPixels in pixel() returns results that include
        // the GL commands issued before it.
        pass->drawWithoutWaiting(Veyr::LoadAction::Clear);
    }
    // The pixel at (x, y) from the top-left corner of the target.
    Rgba pixel(const std::shared_ptr<Veyr::IRenderTexture>& target, int x, int y)
    {
        Rgba out{};
        auto& framebuffer = *static_cast<Veyr::RenderTexture_OGL&>(*target).framebuffer;
        auto readPixels = VeyrTest::eglTestProc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels");
        // The job writes to out by reference, which works because glRenderVoid returns after the
        // job has run.
        Base_OGL(static_cast<Veyr::Backend_OGL&>(*backend)).glRenderVoid([&](GlContext& gl) {
            gl.bindFramebuffer(*framebuffer.id);
            uint8_t bytes[4] = {};
            // glReadPixels counts rows from the bottom, so y is turned round: in a target 64 high,
            // y = 8 reads row 64 - 1 - 8 = 55.
            readPixels(x, target->getTexture()->size().y - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
            for (size_t i = 0; i < 4; ++i)
                out[i] = bytes[i];
        });
        return out;
    }

    // Declared first and so destroyed last, after the backend that was built with it.
    Veyr::AppLifecycleManager lifecycle{false};
    long surfacesBefore = 0;
    std::shared_ptr<IRenderingBackend> backend;
    std::shared_ptr<Veyr::ICamera> camera;
};

TEST_F(MacAppleGLSharedTextureTest, ASharedRenderTextureIsASurfaceOfItsSizeBoundAsARectangle)
{
    // Width and height differ, so a mix-up of the two would show in the sizes below.
    auto target = backend->createRenderTexture(64, 32, SharedTextureAccess::Write, {}, {});
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->id().isValid());
    EXPECT_EQ(target->id().getSize(), glm::ivec2(64, 32));
    const auto& texture = static_cast<const Veyr::Texture_OGL&>(*target->getTexture());
    EXPECT_EQ(texture.type, GlTexType::Rectangle);
    EXPECT_EQ(texture.size(), glm::ivec2(64, 32));

    const auto bindings = Veyr::MacStandIn::surfaceBindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].target, 0x84F5u);
    EXPECT_EQ(bindings[0].internalFormat, 0x1908u);
    EXPECT_EQ(bindings[0].width, 64);
    EXPECT_EQ(bindings[0].height, 32);
    EXPECT_EQ(bindings[0].format, 0x80E1u);
    EXPECT_EQ(bindings[0].type, 0x8367u);
    EXPECT_EQ(bindings[0].plane, 0u);
    // Ties the two halves together: the surface bound to the texture is the one the target's id
    // hands out.
    EXPECT_EQ(bindings[0].surfaceId, target->id().surface()->surfaceId());
}

// At namespace scope because the shim takes a plain function pointer, and a lambda that converts
// to one cannot capture.
std::vector<std::string> shaderTexts;
void (*realShaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*) = nullptr;

// Drawn into through its framebuffer and then sampled with the rectangle programs, whose
// coordinates are texels: either half flipped or scaled wrong shows up as the wrong row.
TEST_F(MacAppleGLSharedTextureTest, ATexturedQuadDrawnIntoASurfaceTextureReadsBackUpright)
{
    // Globals keep their contents when the test is repeated in one process.
    shaderTexts.clear();
    Veyr::GlSlotShim<void, GLuint, GLsizei, const GLchar* const*, const GLint*> sourceShim(
        &GL::glShaderSource, +[](GLuint shader, GLsizei count, const GLchar* const* texts, const GLint* lengths) {
            // Keeps the first string of each source, which is where the version line checked below
            // has to stand.
            shaderTexts.emplace_back(texts[0]);
            realShaderSource(shader, count, texts, lengths);
        });
    // Has to be set before the next glShaderSource call, since the replacement calls through this
    // pointer.
    realShaderSource = sourceShim.original();

    auto shared = backend->createRenderTexture(kSize, kSize, SharedTextureAccess::Write, {}, {});
    ASSERT_TRUE(shared);
    drawTextured(shared, rowsTexture());
    // At the centres of the image's rows, where the filtering mixes in no neighbour.
    EXPECT_TRUE(near(pixel(shared, 32, 8), {255, 0, 0, 255}));
    EXPECT_TRUE(near(pixel(shared, 32, 56), {255, 255, 255, 255}));

    // No sharing, so this target is the plain counterpart: drawing the shared texture into it
    // tests sampling from the surface, as the step above tested drawing into it.
    auto local = backend->createRenderTexture(kSize, kSize, SharedTextureAccess::None, {}, {});
    ASSERT_TRUE(local);
    drawTextured(local, shared->getTexture());
    EXPECT_TRUE(near(pixel(local, 32, 8), {255, 0, 0, 255}));
    // 24 is the centre of the second row, 16 + 8. A flip would give blue here, and coordinates
    // left between 0 and 1 would stay in the first texel and give red.
    EXPECT_TRUE(near(pixel(local, 32, 24), {0, 255, 0, 255}));
    EXPECT_TRUE(near(pixel(local, 32, 56), {255, 255, 255, 255}));

    // Every text is GLSL 1.50, which the 3.2 core contexts take, and the rectangle program
    // samples in texels.
    ASSERT_FALSE(shaderTexts.empty());
    bool rectangleSampler = false;
    for (const std::string& text : shaderTexts) {
        EXPECT_EQ(text.rfind("#version 150\n", 0), 0u) << text;
        // One program with a rectangle sampler is enough; the others may sample ordinary textures.
        rectangleSampler = rectangleSampler || text.find("sampler2DRect") != std::string::npos;
    }
    EXPECT_TRUE(rectangleSampler);
}

TEST_F(MacAppleGLSharedTextureTest, ASizeTheSystemRefusesGivesNoRenderTextureAndNoError)
{
    // TearDown accepts all sizes again, so the refusal ends with this test.
    Veyr::MacStandIn::refuseSurfaceSize(48, 48);
    std::shared_ptr<Veyr::IRenderTexture> target;
    EXPECT_NO_THROW(target = backend->createRenderTexture(48, 48, SharedTextureAccess::Write, {}, {}));
    EXPECT_FALSE(target);
    // The refusal came before any texture was bound. A failed binding is treated differently and
    // throws, as AFailedBindingThrowsAndDeletesTheTextureName shows.
    EXPECT_TRUE(Veyr::MacStandIn::surfaceBindings().empty());
}

TEST_F(MacAppleGLSharedTextureTest, AnIdentifierThatNamesNoSurfaceOpensNothing)
{
    // Declared outside the macro so that the result can still be checked after the call.
    std::shared_ptr<Veyr::IRenderTexture> opened;
    EXPECT_NO_THROW(opened = backend->getSharedRenderTexture(Veyr::RenderTextureId(), SharedTextureAccess::Read));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(Veyr::MacStandIn::surfaceBindings().empty());
}

// Names in the order GL handed them out and took them back, filled by the two shims of the next
// test.
std::vector<GLuint> generated;
std::vector<GLuint> deleted;
void (*realGen)(GLsizei, GLuint*) = nullptr;
void (*realDelete)(GLsizei, const GLuint*) = nullptr;

TEST_F(MacAppleGLSharedTextureTest, AFailedBindingThrowsAndDeletesTheTextureName)
{
    generated.clear();
    deleted.clear();
    // The real call goes first, because the names exist only once it has filled the array.
    Veyr::GlSlotShim<void, GLsizei, GLuint*> genShim(&GL::glGenTextures, +[](GLsizei n, GLuint* names) {
        realGen(n, names);
        generated.insert(generated.end(), names, names + n);
    });
    realGen = genShim.original();
    Veyr::GlSlotShim<void, GLsizei, const GLuint*> deleteShim(&GL::glDeleteTextures, +[](GLsizei n, const GLuint* names) {
        deleted.insert(deleted.end(), names, names + n);
        realDelete(n, names);
    });
    realDelete = deleteShim.original();

    Veyr::MacStandIn::failGlCall(Veyr::MacStandIn::GlCall::BindSurface, 10010);
    // The error is passed on with its status, unlike a refused surface size, which gives an empty
    // result.
    EXPECT_EQ(VeyrTest::thrownText([&] { backend->createRenderTexture(32, 32, SharedTextureAccess::Write, {}, {}); }),
              "CGLTexImageIOSurface2D: 10010");
    // Without this, two empty lists would satisfy the comparison below. That comparison then also
    // catches a name deleted twice.
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(deleted, generated);
}

} // namespace
