// A frame of N textured entities sharing one mesh and one texture, drawn by a render pass of
// the OpenGL backend into a 512 x 512 render texture on llvmpipe, next to the bare GL loop of
// the same draws: program, vertex array and texture bound once, then per entity its matrix and
// its colour (the program's two uniforms, which the backend sets for every entity) and one
// indexed draw. Both end with glFinish, so each iteration is one whole frame.
#include "render/opengl/TestBackendOGL.h"

#include "common/AppLifecycleManager.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/RenderTarget.h"
#include "render/Texture.h"
#include "render/image/Image.h"
#include "render/opengl/MeshOGL.h"
#include "render/opengl/RenderTextureOGL.h"
#include "render/opengl/ShaderMapOGL.h"
#include "render/opengl/TextureOGL.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstring>
#include <memory>
#include <vector>

using namespace Veyr;

namespace {

struct DrawScene {
    explicit DrawScene(int count)
    {
        VeyrTest::chooseSurfacelessEgl();
        target = backend->createRenderTexture(512, 512, SharedTextureAccess::None, {}, {});
        camera = backend->createCamera(glm::mat4(1.f), {});
        Image image;
        image.allocate(ImageFormat::RGBA32, {64, 64}, 1, 1);
        std::memset(image.getData(0, 0), 0x80, image.bytesPerLayer(0));
        texture = backend->createTexture();
        texture->load(image);
        mesh = backend->createRectangleMesh({0.f, 0.f, 1.f, 1.f});
        pass = target->createRenderPass(camera, nullptr);
        for (int i = 0; i < count; ++i) {
            auto e = backend->createEntity();
            e->setMesh(mesh);
            e->setTexture(texture);
            // Small quads spread over the target, so the fill stays the same for both loops.
            const float x = -0.9f + 1.8f * float(i % 16) / 16.f;
            const float y = -0.9f + 1.8f * float(i / 16 % 16) / 16.f;
            e->getTransform().xform = glm::scale(glm::translate(glm::mat4(1.f), glm::vec3(x, y, 0.f)),
                                                 glm::vec3(0.05f, 0.05f, 1.f));
            matrices.push_back(e->getTransform().xform);
            colours.push_back(e->color);
            pass->add(e);
            entities.push_back(e);
        }
    }

    AppLifecycleManager alm{false};
    std::shared_ptr<VeyrTest::TestBackendOGL> backend = std::make_shared<VeyrTest::TestBackendOGL>(alm);
    std::shared_ptr<IRenderTexture> target;
    std::shared_ptr<ICamera> camera;
    std::shared_ptr<ITexture> texture;
    std::shared_ptr<IMesh> mesh;
    std::unique_ptr<IRenderPass> pass;
    std::vector<std::shared_ptr<IEntity>> entities;
    std::vector<glm::mat4> matrices;
    std::vector<glm::vec4> colours;
    VeyrTest::RawGl::Proc<void (*)()> finish{"glFinish"};
};

void BM_GlDrawPassFrame(benchmark::State& state)
{
    DrawScene scene(int(state.range(0)));
    // A first frame before timing builds the program, as the baseline's first draw does.
    scene.pass->drawWithoutWaiting(LoadAction::Load);
    scene.backend->job([&](GlContext&) { scene.finish(); });
    for (auto _ : state) {
        scene.pass->drawWithoutWaiting(LoadAction::Load);
        scene.backend->job([&](GlContext&) { scene.finish(); });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GlDrawPassFrame)->Arg(1)->Arg(16)->Arg(256);

void BM_GlDrawPassFrameBaseline_BareFrame(benchmark::State& state)
{
    DrawScene scene(int(state.range(0)));
    // One draw through the pass builds the program and binds what the bare loop needs.
    scene.pass->drawWithoutWaiting(LoadAction::Load);
    VeyrTest::RawGl::Proc<void (*)(GLint, GLsizei, GLboolean, const GLfloat*)> uniformMatrix{"glUniformMatrix4fv"};
    VeyrTest::RawGl::Proc<void (*)(GLint, GLfloat, GLfloat, GLfloat, GLfloat)> uniformVec4{"glUniform4f"};
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLsizei, GLenum, const void*)> drawElements{"glDrawElements"};
    VeyrTest::RawGl::Proc<void (*)(GLuint)> useProgram{"glUseProgram"};
    VeyrTest::RawGl::Proc<void (*)(GLuint)> bindVertexArray{"glBindVertexArray"};
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLuint)> bindTexture{"glBindTexture"};
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLuint)> bindFramebuffer{"glBindFramebuffer"};
    const auto& mesh = static_cast<const Mesh_OGL&>(*scene.mesh);
    const auto& texture = static_cast<const Texture_OGL&>(*scene.texture);
    const auto& target = static_cast<const RenderTexture_OGL&>(*scene.target);
    scene.backend->job([&](GlContext& gl) {
        const Shader_OGL::Program& program =
            scene.backend->getShaderMap()->programsFor(gl, Shader::PureTexture).variants[0];
        const GLsizei indices = GLsizei(mesh.indexCount);
        for (auto _ : state) {
            bindFramebuffer(GL_FRAMEBUFFER, *target.framebuffer->id);
            useProgram(*program.program.id);
            bindVertexArray(*mesh.vertexArray.id);
            bindTexture(GL_TEXTURE_2D, *texture.texture.id);
            for (size_t i = 0; i < scene.matrices.size(); ++i) {
                const glm::vec4& c = scene.colours[i];
                uniformMatrix(program.mvpLocation, 1, GL_FALSE, glm::value_ptr(scene.matrices[i]));
                uniformVec4(program.colorLocation, c.r, c.g, c.b, c.a);
                drawElements(GL_TRIANGLES, indices, GL_UNSIGNED_INT, nullptr);
            }
            scene.finish();
        }
    });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GlDrawPassFrameBaseline_BareFrame)->Arg(1)->Arg(16)->Arg(256);

} // namespace
