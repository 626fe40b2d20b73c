// ctest-labels: gl
// Owners of GL names on llvmpipe: deleted once, on the backend's context, never when borrowed,
// at once inside a running job, and never with an exception out of the destructor.
#include "render/opengl/GlFunctionTable.h"
#include "render/opengl/TestBackendOGL.h"
#include "support/Thrown.h"

#include <vector>

namespace {

using Veyr::GlContext;
using Veyr::GlResource;
using Veyr::GlResourceType;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;
using VeyrTest::thrownText;

using GlResourceTest = GlBackendFixture;

// The texture names glDeleteTextures was given while the shim lives.
std::vector<GLuint> deletedTextures;
void (*realDeleteTextures)(GLsizei, const GLuint*) = nullptr;
void recordDeleteTextures(GLsizei n, const GLuint* names)
{
    deletedTextures.insert(deletedTextures.end(), names, names + n);
    realDeleteTextures(n, names);
}

struct TextureDeletions {
    TextureDeletions() : shim(&GL::glDeleteTextures, &recordDeleteTextures)
    {
        deletedTextures.clear();
        realDeleteTextures = shim.original();
    }
    Veyr::GlSlotShim<void, GLsizei, const GLuint*> shim;
};

TEST_F(GlResourceTest, AMovedResourceIsDeletedOnceByItsNewOwner)
{
    auto backend = makeOwned();
    RawGl gl;
    TextureDeletions deletions;
    const GLuint name = gl.makeTexture();
    ASSERT_TRUE(gl.glIsTexture(name));
    {
        auto source = std::make_unique<GlResource<GlResourceType::Texture>>(backend, name, false);
        GlResource<GlResourceType::Texture> target(std::move(*source));
        EXPECT_FALSE(source->id);
        EXPECT_EQ(*target.id, name);
        const int before = backend->counts.makeCurrent;
        source.reset();
        EXPECT_EQ(backend->counts.makeCurrent, before) << "an empty resource runs no job";
        EXPECT_TRUE(deletedTextures.empty());
    }
    EXPECT_EQ(deletedTextures, std::vector<GLuint>{name});
    EXPECT_FALSE(gl.glIsTexture(name));
}

TEST_F(GlResourceTest, ABorrowedNameIsNeverDeleted)
{
    auto backend = makeOwned();
    RawGl gl;
    const GLuint texture = gl.makeTexture();
    // Like a texture name, a framebuffer name is an object only once bound.
    GLuint framebuffer = 0;
    gl.glGenFramebuffers(1, &framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ASSERT_TRUE(gl.glIsTexture(texture));
    {
        GlResource<GlResourceType::Texture> application(backend, texture, true);
        GlResource<GlResourceType::Framebuffer> defaultFramebuffer(backend, 0, true);
        GlResource<GlResourceType::Framebuffer> borrowedFramebuffer(backend, framebuffer, true);
        GlResource<GlResourceType::Texture> moved(std::move(application));
    }
    EXPECT_TRUE(gl.glIsTexture(texture));
    EXPECT_TRUE(gl.glIsFramebuffer(framebuffer));
}

TEST_F(GlResourceTest, AResourceReleasedInsideARunningJobIsDeletedThereAndThen)
{
    auto backend = makeOwned();
    RawGl gl;
    backend->job([&](GlContext& context) {
        const int before = backend->counts.makeCurrent;
        const GLuint name = gl.makeTexture();
        context.bindTexture(Veyr::GlTexType::Tex2D, name);
        { GlResource<GlResourceType::Texture> texture(backend, name, false); }
        EXPECT_FALSE(gl.glIsTexture(name));
        EXPECT_EQ(backend->counts.makeCurrent, before);
        // The deletion went through the running job's cache: the binding is forgotten.
        EXPECT_EQ(backend->cache().texture[0], 0u);
    });
}

TEST_F(GlResourceTest, AResourceNeedsABackend)
{
    const std::string text = thrownText([] { GlResource<GlResourceType::Buffer> buffer(nullptr); });
    EXPECT_EQ(text.rfind("null ptr of type ", 0), 0u) << text;
}

// A destructor cannot report a failed deletion job: it logs it instead of throwing.
TEST_F(GlResourceTest, ADeletionThatCannotRunIsLoggedAndNeverThrows)
{
    auto backend = makeOwned();
    RawGl gl;
    const GLuint name = gl.makeTexture();
    backend->failMakeCurrent = true;
    log->clear();
    { GlResource<GlResourceType::Texture> texture(backend, name, false); }
    const auto lines = log->messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, Veyr::LogLevel::Error);
    EXPECT_EQ(lines[0].second, "Unable to delete GL texture: eglMakeCurrent failed");

    // The backend goes on working once its context can be made current again.
    backend->failMakeCurrent = false;
    bool ran = false;
    backend->job([&](GlContext&) { ran = true; });
    EXPECT_TRUE(ran);
}

} // namespace
