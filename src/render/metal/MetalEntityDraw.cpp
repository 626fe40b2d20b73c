// The entity walk of a Metal pass and the pipelines it makes on first use.
#include "render/metal/MetalEntityDraw.h"

#include "common/Errors.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/macos/TextBridge.h"
#include "render/Entity.h"
#include "render/EntityWalk.h"
#include "render/Texture.h"
#include "render/metal/MetalDrawSources.h"
#include "render/metal/MetalWrap.h"

#include <glm/gtc/type_ptr.hpp>

#include <cstring>

namespace Veyr {

using namespace MacPlatform;

namespace {

// Turns a tree of entities into indexed draw calls on an encoder the caller has already opened.
// The walk multiplies a visited entity's transform onto its parent's matrices; an entity that
// passes the visibility, mask and mesh checks then has its texture, uniforms, pipeline and buffers
// bound and is drawn. Pipelines are cached in the target and shader functions in the backend, so
// both are built on first use and reused by later draws. The buffer and texture indices below must
// match the ones the shaders declare.
constexpr uint32_t kMeshBufferIndex = 0;
constexpr uint32_t kUniformBufferIndex = 1;
constexpr uint32_t kTextureIndex = 0;

// The slot is the entry's column in the target's pipeline table and need not equal the Shader
// value: value 4 uses slot 6, value 5 slot 4 and value 6 slot 5.
struct ShaderEntry {
    size_t slot;
    const char* vertex;
    const char* fragment;
};

// By Shader value. Chaperone has slots of its own but draws with the pure-texture functions.
constexpr ShaderEntry kShaders[] = {
    {0, "chromaticAberrationVert", "chromaticAberrationFrag"},
    {1, "skyboxVert", "skyboxFrag"},
    {2, "pureTextureVert", "pureTextureFrag"},
    {3, "pureColorVert", "pureColorFrag"},
    {6, "colorTextureVert", "colorTextureFrag"},
    {4, "textVert", "textFrag"},
    {5, "pureTextureVert", "pureTextureFrag"},
};
constexpr size_t kShaderCount = sizeof(kShaders) / sizeof(kShaders[0]);
// Only the number of entries is checked here. The slots must also stay distinct and below that
// number, or two shaders would share a cached pipeline or index past the table.
static_assert(kShaderCount == MetalRenderTarget::kPipelineSlots, "one slot per shader");

const ShaderEntry& shaderEntry(Shader shader)
{
    const auto value = static_cast<uint32_t>(shader);
    // Must come before the lookup: with seven entries, values 0 to 6 pass, and a larger one throws
    // instead of reading past the table.
    if (value >= kShaderCount)
        Details::ThrowStream("Unknown shader: ") << stringForEnumImpl(shader);
    return kShaders[value];
}

MacRef<GpuFunction> makeFunction(GpuLibrary& library, const char* name)
{
    MacRef<GpuFunction> function = adoptNotNull(library.makeFunction(name));
    return function;
}

// The backend's functions for the shader, made once per backend.
const MetalShaderFunctions& shaderFunctions(MetalShaderSource& source, Shader shader, const ShaderEntry& entry)
{
    try {
        MetalShaderFunctions& functions = source.shaderCache()[shader];
        if (!functions.vertexFunction) {
            MacRef<GpuFunction> vertex = makeFunction(source.shaderLibrary(), entry.vertex);
            MacRef<GpuFunction> fragment = makeFunction(source.shaderLibrary(), entry.fragment);
            // Both or neither, so that a failed fragment function is looked up again next time.
            functions.vertexFunction = std::move(vertex);
            functions.fragmentFunction = std::move(fragment);
        }
        // The reference stays valid while other shaders are added, because a std::map does not
        // move its elements on insertion.
        return functions;
    } catch (...) {
        Details::ThrowStream("error getting shader ") << stringForEnumImpl(shader) << ": " << CurrentExceptionMessage();
    }
}

MacRef<GpuPipeline> makePipeline(const IEntity& entity, MetalRenderTarget& target, GpuDevice& device,
                                 Shader shader, const ShaderEntry& entry)
{
    auto* source = dynamic_cast<MetalShaderSource*>(entity.backend().get());
    if (source == nullptr)
        throwNullErr("MetalShaderSource");
    const MetalShaderFunctions& functions = shaderFunctions(*source, shader, entry);

    GpuPipelineDescription description;
    description.colorFormat = GpuPixelFormat::BGRA8Unorm;
    // Mixes by source alpha: a source of 0.8 with alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 *
    // 0.75 = 0.5.
    if (entity.blendMode == BlendMode::Normal) {
        description.blending = true;
        description.rgbOperation = GpuBlendOperation::Add;
        description.sourceRgb = GpuBlendFactor::SourceAlpha;
        description.destinationRgb = GpuBlendFactor::OneMinusSourceAlpha;
    }
    // A pipeline's depth format has to match the pass's depth attachment. The pass makes a
    // Depth32Float texture whenever the target has a depth state, so the same condition decides
    // here.
    if (target.depthState)
        description.depthFormat = GpuPixelFormat::Depth32Float;
    description.vertexFunction = functions.vertexFunction.get();
    description.fragmentFunction = functions.fragmentFunction.get();

    MacRef<MacError> error;
    // Made before the error is read: the make fills it.
    GpuPipeline* pipeline = device.makePipeline(description, error);
    return wrap(pipeline, error.get());
}

// Binds the entity's texture; false when the shader samples one and the entity has none.
bool bindTexture(const IEntity& entity, GpuRenderEncoder& encoder)
{
    if (!IEntity::requiresTexture(entity.shader()))
        return true;
    const std::shared_ptr<ITexture>& texture = entity.texture();
    // Having no texture skips the draw quietly, whereas a texture object with nothing loaded
    // throws below.
    if (!texture)
        return false;
    auto* metal = dynamic_cast<const MetalTextureSource*>(texture.get());
    if (metal == nullptr || metal->gpuTexture() == nullptr)
        Details::ThrowStream("apply called on invalid metal texture");
    encoder.setFragmentTexture(metal->gpuTexture(), kTextureIndex);
    encoder.setFragmentSampler(metal->gpuSampler(), kTextureIndex);
    return true;
}

void drawOwnMesh(const IEntity& entity, MetalRenderTarget& target, GpuDevice& device, GpuRenderEncoder& encoder,
                 const glm::mat4& mvp)
{
    // Checked before anything is bound: the value names no pipeline slot, and the texture rule
    // has no answer for it either.
    const ShaderEntry& entry = shaderEntry(entity.shader());
    if (!bindTexture(entity, encoder))
        return;

    MetalUniforms uniforms;
    std::memcpy(uniforms.modelViewProjection, glm::value_ptr(mvp), sizeof uniforms.modelViewProjection);
    std::memcpy(uniforms.color, glm::value_ptr(entity.color), sizeof uniforms.color);
    encoder.setVertexBytes(&uniforms, sizeof uniforms, kUniformBufferIndex);

    // A reference into the target's cache, so the assignment below fills the slot for later draws;
    // if making the pipeline throws, the slot stays empty and the next draw tries again. Shader
    // value 4 with blending off, for example, uses row 0, slot 6.
    MacRef<GpuPipeline>& pipeline = target.pipelines[entity.blendMode == BlendMode::Off ? 0 : 1][entry.slot];
    if (!pipeline)
        pipeline = makePipeline(entity, target, device, entity.shader(), entry);

    // The walk calls this only for an entity with a mesh, so a failed cast means the mesh is not a
    // Metal one.
    auto* mesh = dynamic_cast<const MetalMeshSource*>(entity.mesh().get());
    if (mesh == nullptr)
        throwNullErr("MetalMeshSource");
    encoder.setPipeline(pipeline.get());
    encoder.setVertexBuffer(mesh->vertexBuffer(), 0, kMeshBufferIndex);
    encoder.drawIndexed(GpuPrimitive::Triangle, mesh->indexCount(), GpuIndexType::UInt32, mesh->indexBuffer(), 0, 1);
}

} // namespace

void drawMetalEntity(const IEntity& root, MetalRenderTarget& target, GpuDevice& device, GpuRenderEncoder& encoder,
                     const glm::mat4& parentModel, const glm::mat4& parentMvp, uint32_t layerMask)
{
    // What a parent hands its children: its model and model-view-projection matrices.
    struct Matrices {
        glm::mat4 model;
        glm::mat4 mvp;
    };
    walkEntityTree(root, Matrices{parentModel, parentMvp},
                   [&](const IEntity& entity, const Matrices& parent, Matrices& own) {
                       const uint32_t visibility = static_cast<uint32_t>(entity.visibility);
                       // Returns before the entity's own matrices are filled in. A value below
                       // Hidden other than Visible still gets its matrices, for its children's
                       // sake, but its mesh is not drawn.
                       if (visibility >= static_cast<uint32_t>(EntityVisibility::Hidden))
                           return false;
                       const glm::mat4& local = entity.getTransform().xform;
                       own.model = parent.model * local;
                       // The local transform goes on the right, so a vertex is moved by the entity
                       // first and by its ancestors and the camera afterwards.
                       own.mvp = parent.mvp * local;
                       if (visibility == static_cast<uint32_t>(EntityVisibility::Visible) &&
                           (entity.layerMask & layerMask) != 0 && entity.mesh())
                           drawOwnMesh(entity, target, device, encoder, own.mvp);
                       return true;
                   });
}

} // namespace Veyr
