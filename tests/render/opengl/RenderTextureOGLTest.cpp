// ctest-labels: gl
// GL render textures on llvmpipe: the local texture and its framebuffer, the platform's sharing
// hooks and what is left when the platform gives nothing or a texture GL cannot draw into.
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"
#include "support/Thrown.h"

namespace {

using Veyr::GlContext;
using Veyr::GlResource;
using Veyr::GlResourceType;
using Veyr::GlTexType;
using Veyr::RenderTexture_OGL;
using Veyr::SharedTextureAccess;
using Veyr::Texture_OGL;
using VeyrTest::describe;
using VeyrTest::RawGl;
using VeyrTest::readLiveGlState;
using VeyrTest::thrownText;

// Adds the queries that tell whether a framebuffer is usable and what its texture looks like. They
// only read, so they cannot bring the backend's cache out of step with GL.
struct FramebufferGl : RawGl {
    Proc<GLenum (*)(GLenum)> glCheckFramebufferStatus{"glCheckFramebufferStatus"};
    Proc<void (*)(GLenum, GLint, GLenum, GLint*)> glGetTexLevelParameteriv{"glGetTexLevelParameteriv"};
    Proc<void (*)(GLenum, GLenum, GLint*)> glGetTexParameteriv{"glGetTexParameteriv"};
};

// A variant whose sharing hooks hand out a texture of their own, with or without storage.
class SharingBackend : public VeyrTest::TestBackendOGL {
public:
    using TestBackendOGL::TestBackendOGL;

    // Calls the base hook first and drops its result, then hands out a texture of the requested
    // size. Access and options have no influence on what is made.
    PlatformSharedRenderTexture platformCreateSharedRenderTexture(GlContext& gl, glm::ivec2 size,
                                                                  SharedTextureAccess access,
                                                                  const Veyr::RenderTargetOptions& options,
                                                                  const Veyr::TextureSharingOptions& sharing) override
    {
        TestBackendOGL::platformCreateSharedRenderTexture(gl, size, access, options, sharing);
        return make(gl, size);
    }
    // The caller gives no size when opening, so the answer carries openedSize. The id is moved
    // into the base call and must not be used after it.
    PlatformSharedRenderTexture platformGetSharedRenderTexture(GlContext& gl, Veyr::RenderTextureId id,
                                                               SharedTextureAccess access,
                                                               const Veyr::RenderTargetOptions& options) override
    {
        TestBackendOGL::platformGetSharedRenderTexture(gl, std::move(id), access, options);
        return make(gl, openedSize);
    }

    // When false, the texture exists but has no image, which GL reports as an incomplete
    // framebuffer once it is attached.
    bool withStorage = true;
    glm::ivec2 openedSize{16, 8};
    // Survives the texture itself, so a test can ask GL about the name after its owner is gone.
    unsigned lastName = 0;

private:
    // Needs a backend held by a shared_ptr, since the resource takes its owner from
    // shared_from_this(). The resource starts empty and receives the name afterwards; from then on
    // the returned value carries it.
    PlatformSharedRenderTexture make(GlContext& gl, glm::ivec2 size)
    {
        PlatformSharedRenderTexture out{GlResource<GlResourceType::Texture>(shared_from_this()),
                                        Veyr::RenderTextureId(), size};
        out.texture.id = lastName = gl.genTexture();
        // Binding turns the generated name into a texture object, even without storage. Otherwise
        // glIsTexture would deny the name from the start, and a check for its deletion would prove
        // nothing.
        gl.bindTexture(GlTexType::Tex2D, lastName);
        if (withStorage)
            gl.texImage2D(GlTexType::Tex2D, 0, size.x, size.y, Veyr::ImageFormat::RGBA32, nullptr, 0);
        return out;
    }
};

class RenderTextureOGLTest : public VeyrTest::GlBackendFixture {
protected:
    // Builds through make_shared because the hooks call shared_from_this().
    std::shared_ptr<SharingBackend> makeSharing() { return std::make_shared<SharingBackend>(alm); }
};

TEST_F(RenderTextureOGLTest, AccessNoneMakesACompleteFramebufferAroundAnRgbaTextureOfItsSize)
{
    auto backend = makeOwned();
    // The cast yields null both for a missing target and for one of another class, so the
    // assertion after it covers both.
    auto target = std::dynamic_pointer_cast<RenderTexture_OGL>(
        backend->createRenderTexture(48, 32, SharedTextureAccess::None, {}, {}));
    ASSERT_TRUE(target);
    // A local target must not touch the platform: the creation hook stays uncalled and the target
    // has no valid id to share.
    EXPECT_EQ(backend->counts.createShared, 0);
    EXPECT_FALSE(target->id().isValid());
    EXPECT_EQ(target->size(), glm::ivec2(48, 32));
    ASSERT_TRUE(target->framebuffer && target->framebuffer->id);
    EXPECT_FALSE(target->framebuffer->borrowed);

    auto texture = std::dynamic_pointer_cast<Texture_OGL>(target->getTexture());
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->type, GlTexType::Tex2D);
    EXPECT_EQ(texture->size(), glm::ivec2(48, 32));

    // Both stay bound after the construction, and the cache knows it.
    FramebufferGl raw;
    EXPECT_EQ(static_cast<unsigned>(raw.integer(GL_FRAMEBUFFER_BINDING)), *target->framebuffer->id);
    EXPECT_EQ(static_cast<unsigned>(raw.integer(GL_TEXTURE_BINDING_2D)), *texture->texture.id);
    EXPECT_EQ(describe(backend->cache()), describe(readLiveGlState()));
    // This and the queries below act on whatever is bound, so they rely on the two binding checks
    // above.
    EXPECT_EQ(raw.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    struct Query {
        GLenum name;
        GLint expected;
    };
    for (Query q : {Query{GL_TEXTURE_WIDTH, 48}, Query{GL_TEXTURE_HEIGHT, 32}, Query{GL_TEXTURE_RED_SIZE, 8},
                    Query{GL_TEXTURE_ALPHA_SIZE, 8}}) {
        GLint value = -1;
        raw.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, q.name, &value);
        EXPECT_EQ(value, q.expected) << q.name;
    }
    // GL's own defaults are a mipmapped minifying filter and repeating wrap, so these values show
    // that the target set them. With level 0 alone, the default filter would leave the texture
    // incomplete for sampling.
    for (Query q : {Query{GL_TEXTURE_MIN_FILTER, GL_LINEAR}, Query{GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                    Query{GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE}, Query{GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}}) {
        GLint value = -1;
        raw.glGetTexParameteriv(GL_TEXTURE_2D, q.name, &value);
        EXPECT_EQ(value, q.expected) << q.name;
    }

    // The framebuffer goes with the target, the texture with whoever still holds it.
    const unsigned framebuffer = *target->framebuffer->id;
    const unsigned name = *texture->texture.id;
    target.reset();
    EXPECT_NE(raw.glIsFramebuffer(framebuffer), GL_TRUE);
    EXPECT_EQ(raw.glIsTexture(name), GL_TRUE);
    texture.reset();
    EXPECT_NE(raw.glIsTexture(name), GL_TRUE);
    // GL itself falls back to binding 0 when a bound object is deleted; the cache has to follow,
    // or a later bind could be skipped by mistake.
    EXPECT_EQ(describe(backend->cache()), describe(readLiveGlState()));
}

TEST_F(RenderTextureOGLTest, SharedAccessGoesThroughThePlatformAndItsRefusalGivesNothing)
{
    auto backend = makeOwned();
    // Each of the three sharing modes must reach the creation hook once, which gives the count of
    // 3 below.
    for (SharedTextureAccess access :
         {SharedTextureAccess::Read, SharedTextureAccess::Write, SharedTextureAccess::ReadWrite}) {
        EXPECT_EQ(backend->createRenderTexture(8, 8, access, {}, {}), nullptr);
    }
    EXPECT_EQ(backend->counts.createShared, 3);
    EXPECT_EQ(backend->getSharedRenderTexture(Veyr::RenderTextureId(), SharedTextureAccess::Read), nullptr);
    EXPECT_EQ(backend->counts.getShared, 1);

    auto sharing = makeSharing();
    auto made = sharing->createRenderTexture(24, 12, SharedTextureAccess::Write, {}, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), glm::ivec2(24, 12));
    // The same name proves that the target adopted the platform's texture and did not make a
    // second one.
    EXPECT_EQ(*std::dynamic_pointer_cast<Texture_OGL>(made->getTexture())->texture.id, sharing->lastName);
    // An opened texture takes the size the platform reports.
    auto opened = sharing->getSharedRenderTexture(Veyr::RenderTextureId(), SharedTextureAccess::Read);
    ASSERT_TRUE(opened);
    // 16 by 8 is openedSize, different from the 24 by 12 created just before, so a size left over
    // from that call would be noticed.
    EXPECT_EQ(opened->size(), glm::ivec2(16, 8));
}

TEST_F(RenderTextureOGLTest, ATextureGlCannotDrawIntoThrowsAndLeavesNoNameBehind)
{
    auto backend = makeSharing();
    backend->withStorage = false;
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // Both entry points end in the same framebuffer check, so each must clean up after its own
    // failure.
    const Case cases[] = {
        {"create", [&] { backend->createRenderTexture(8, 8, SharedTextureAccess::Write, {}, {}); }},
        {"open", [&] { backend->getSharedRenderTexture(Veyr::RenderTextureId(), SharedTextureAccess::Read); }},
    };
    RawGl raw;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = thrownText(c.run);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the text open.
        EXPECT_EQ(text.rfind("Incomplete framebuffer: ", 0), 0u) << text;
        // Each case makes a new texture and overwrites lastName, so this asks about the one just
        // refused.
        EXPECT_NE(raw.glIsTexture(backend->lastName), GL_TRUE);
        // The refused framebuffer was deleted: nothing is bound, and the cache agrees.
        EXPECT_EQ(raw.integer(GL_FRAMEBUFFER_BINDING), 0);
        EXPECT_EQ(describe(backend->cache()), describe(readLiveGlState()));
    }
}

// A resource built from the backend alone holds no name. The constructor must refuse it, and the
// exception has to pass through the running job to the caller.
TEST_F(RenderTextureOGLTest, AConstructionWithoutATextureNameThrowsNullId)
{
    auto backend = makeOwned();
    std::shared_ptr<Veyr::IRenderingBackend> shared = backend;
    EXPECT_EQ(thrownText([&] {
                  backend->job([&](GlContext& gl) {
                      RenderTexture_OGL(gl, shared, GlResource<GlResourceType::Texture>(shared),
                                        Veyr::RenderTextureId(), glm::ivec2(4, 4));
                  });
              }),
              "null id");
}

} // namespace
