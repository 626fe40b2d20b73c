// The Metal render pass as the recording GPU stand-in sees it: attachments and load actions,
// viewports, the uniform block and bindings of a draw, which entities are drawn, the pipeline
// cache, the depth texture, the failure paths and the waiter.
// ctest-labels: threads
#include "MetalDrawFixture.h"

#include "render/Camera.h"
#include "render/metal/MetalEntityDraw.h"
#include "support/EntityChain.h"
#include "support/FreshProcess.h"
#include "support/Thrown.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstring>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;
using MacStandIn::EncoderOp;

namespace {

// Reduces a recorded buffer to the order of its operations, so that a test can compare the whole
// sequence in one assertion. The arguments of a call are left out; they are checked through
// `calls` at the same index.
std::vector<EncoderOp> opsOf(const MacStandIn::CommandBufferRecord& buffer)
{
    std::vector<EncoderOp> ops;
    for (const auto& call : buffer.calls)
        ops.push_back(call.op);
    return ops;
}

// Draws with no camera and no entity, so the calls recorded are the ones the pass makes for
// itself: cull mode first, depth state second, end of encoding last.
TEST_F(MetalDrawTest, LoadActionsMapToTheGpusAndAnUnknownOneEncodesNothing)
{
    auto t = target({64, 32}, /*depth*/ true);
    // The channels are exact binary fractions, so the float given here and the value recorded in
    // `clearColor` can be compared with plain equality below.
    t->setClearColor({0.25f, 0.5f, 0.75f, 1.f});
    struct Case {
        int action;
        GpuLoadAction expected;
    };
    // The numbers are cast to `LoadAction` in the loop, which pins the enum's numeric values as
    // well: 0 is don't care, 1 is clear and 2 is load.
    for (const Case& c : {Case{0, GpuLoadAction::DontCare}, Case{1, GpuLoadAction::Clear}, Case{2, GpuLoadAction::Load}}) {
        auto pass = t->createRenderPass(nullptr, nullptr);
        pass->drawWithoutWaiting(static_cast<LoadAction>(c.action));
        const auto buffer = lastBuffer();
        EXPECT_EQ(buffer.pass.colorLoad, c.expected) << c.action;
        EXPECT_EQ(buffer.pass.colorStore, GpuStoreAction::Store);
        EXPECT_EQ(buffer.pass.colorTexture, t->colorTexture());
        EXPECT_EQ(buffer.pass.clearColor[1], 0.5);
        EXPECT_EQ(buffer.pass.depthTexture, t->depthTexture.get());
        // Depth is cleared to 1.0 whatever the colour action is, even when the colour is loaded,
        // and its contents are not stored. No pass may therefore count on depth left by an earlier
        // one.
        EXPECT_EQ(buffer.pass.depthLoad, GpuLoadAction::Clear);
        EXPECT_EQ(buffer.pass.depthStore, GpuStoreAction::DontCare);
        EXPECT_EQ(buffer.pass.clearDepth, 1.0);
        // Stops the test before indices 0 and 1 and `back()` are read from a list that is too
        // short.
        ASSERT_GE(buffer.calls.size(), 3u);
        EXPECT_EQ(buffer.calls[0].op, EncoderOp::SetCullMode);
        EXPECT_EQ(buffer.calls[0].value, static_cast<uint32_t>(GpuCullMode::Back));
        EXPECT_EQ(buffer.calls[1].op, EncoderOp::SetDepthState);
        EXPECT_EQ(buffer.calls[1].object, t->depthState.get());
        EXPECT_EQ(buffer.calls.back().op, EncoderOp::EndEncoding);
        EXPECT_TRUE(buffer.committed);
    }

    auto pass = t->createRenderPass(nullptr, nullptr);
    // 3 is the first value past the three handled ones. `drawImpl` is called directly, with
    // waiting off, and has to throw with the enum's own text in the message.
    EXPECT_EQ(thrownText([&] { pass->drawImpl(static_cast<LoadAction>(3), false); }),
              "Unknown load action: " + stringForEnumImpl(static_cast<LoadAction>(3)));
    // The buffers of the loop were all committed, so a false `committed` shows that this is a new
    // one: the command buffer is made first, then the action is refused before any encoder exists.
    const auto refused = lastBuffer();
    EXPECT_FALSE(refused.encoderMade);
    EXPECT_FALSE(refused.committed);
}

TEST_F(MetalDrawTest, WithoutDepthTheTargetSetsNoDepthState)
{
    auto t = target();
    t->createRenderPass(nullptr, entity())->drawWithoutWaiting(LoadAction::Clear);
    const auto buffer = lastBuffer();
    EXPECT_EQ(buffer.pass.depthTexture, nullptr);
    // The target makes no depth texture on its own, even after a full draw of an entity.
    EXPECT_FALSE(t->depthTexture);
    EXPECT_TRUE(callsOf(EncoderOp::SetDepthState).empty());
}

TEST_F(MetalDrawTest, CameraRectanglesBecomeTopLeftViewportsSetOnlyWhenTheyChange)
{
    // Width and height differ so that a mix-up of the two axes shows in the numbers.
    const int W = 200, H = 100;
    auto t = target({W, H});
    auto pass = t->createRenderPass(nullptr, nullptr);
    auto camera = [&](Optional<Rect<int>> rect) { return backend_->createCamera(glm::mat4(1.f), rect); };
    pass->add(camera(Rect<int>{0, 0, W / 2, H}));
    pass->add(camera(Rect<int>{0, 0, W / 2, H})); // equal: no second call
    // A camera's rectangle counts y from the bottom, the viewport from the top. Here y = 0 and
    // height 50 in a target 100 high give a top edge of 100 - 0 - 50 = 50.
    pass->add(camera(Rect<int>{0, 0, W, H / 2}));
    pass->add(camera({}));                        // the whole target
    pass->add(camera(Rect<int>{0, 0, W, H}));     // the same again: no call
    pass->drawWithoutWaiting(LoadAction::Clear);

    const auto viewports = callsOf(EncoderOp::SetViewport);
    struct Expected {
        double x, y, w, h;
    };
    // Five cameras give three calls, since a viewport equal to the one already set is not sent
    // again. The last entry covers both the camera without a rectangle, which stands for the full
    // 200 x 100, and the one that names the same area outright.
    const std::vector<Expected> expected = {{0, 0, W / 2.0, H}, {0, H / 2.0, W, H / 2.0}, {0, 0, W, H}};
    ASSERT_EQ(viewports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const GpuViewport& v = viewports[i].viewport;
        EXPECT_EQ(v.originX, expected[i].x) << i;
        EXPECT_EQ(v.originY, expected[i].y) << i;
        EXPECT_EQ(v.width, expected[i].w) << i;
        EXPECT_EQ(v.height, expected[i].h) << i;
        EXPECT_EQ(v.nearDepth, 0.0);
        EXPECT_EQ(v.farDepth, 1.0);
    }
}

TEST_F(MetalDrawTest, ADrawHandsTheCorrectedMatrixAndColourThenBindsAndDrawsTheMesh)
{
    auto t = target({200, 100});
    // The camera covers a 100 x 100 square of a 200 x 100 target. Its aspect is thus 1, while the
    // target's would be 2, and a projection made from the target's size would fail the matrix
    // check.
    auto camera = backend_->createCamera(glm::radians(60.f), Rect<int>{0, 0, 100, 100});
    camera->position = {1.f, 2.f, 3.f};
    camera->updateView();
    auto e = entity(Shader::PureTexture, 9);
    e->setTexture(texture());
    e->color = {0.1f, 0.2f, 0.3f, 0.4f};
    e->getTransform().position = {0.5f, -1.f, -4.f};
    e->getTransform().updateXform();
    auto pass = t->createRenderPass(camera, e);
    pass->drawWithoutWaiting(LoadAction::Clear);

    // Columns as the GPU's depth range wants them: z' = z / 2 + w / 2.
    const glm::mat4 D(glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 0.5f, 0), glm::vec4(0, 0, 0.5f, 1));
    // The depth correction stands leftmost and so acts last, on clip coordinates: z = -w becomes 0
    // and z = w stays w. The aspect passed is that of the camera's rectangle.
    const glm::mat4 mvp = D * camera->getProjectionMatrix(1.f) * camera->view * e->getTransform().xform;
    const auto bytes = callsOf(EncoderOp::SetVertexBytes);
    ASSERT_EQ(bytes.size(), 1u);
    // The uniform block sits at vertex index 1 because index 0 belongs to the mesh's vertex
    // buffer, checked further down.
    EXPECT_EQ(bytes[0].index, 1u);
    // 16 floats of matrix and 4 of colour make 20 floats, or 80 bytes. The shaders read this
    // layout, so its size and order cannot change on one side only.
    ASSERT_EQ(bytes[0].bytes.size(), 80u);
    float block[20];
    std::memcpy(block, bytes[0].bytes.data(), 80);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(block[i], glm::value_ptr(mvp)[i]) << i;
    // The colour is handed on untouched and must match exactly, whereas the matrix is a computed
    // product and is compared with a tolerance for rounding.
    EXPECT_EQ(std::vector<float>(block + 16, block + 20), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));

    auto* metal = dynamic_cast<FakeMetalTexture*>(e->texture().get());
    auto* mesh = dynamic_cast<FakeMetalMesh*>(e->mesh().get());
    const auto calls = lastBuffer().calls;
    // No depth state appears because this target has no depth. The fixed indices below depend on
    // this exact list: 2 is the texture, 3 the sampler, 6 the vertex buffer and 7 the draw.
    const std::vector<EncoderOp> expectedOps = {EncoderOp::SetCullMode,     EncoderOp::SetViewport,
                                                EncoderOp::SetFragmentTexture, EncoderOp::SetFragmentSampler,
                                                EncoderOp::SetVertexBytes,  EncoderOp::SetPipeline,
                                                EncoderOp::SetVertexBuffer, EncoderOp::DrawIndexed,
                                                EncoderOp::EndEncoding};
    ASSERT_EQ(opsOf(lastBuffer()), expectedOps);
    EXPECT_EQ(calls[2].object, metal->gpuTexture());
    EXPECT_EQ(calls[2].index, 0u);
    EXPECT_EQ(calls[3].object, metal->gpuSampler());
    EXPECT_EQ(calls[3].index, 0u);
    EXPECT_EQ(calls[6].object, mesh->vertexBuffer());
    EXPECT_EQ(calls[6].index, 0u);
    EXPECT_EQ(calls[6].offset, 0u);
    EXPECT_EQ(calls[7].value, static_cast<uint32_t>(GpuPrimitive::Triangle));
    EXPECT_EQ(calls[7].indexType, static_cast<uint32_t>(GpuIndexType::UInt32));
    // 9 is the count given to `entity` above, so the draw takes its number of indices from the
    // mesh.
    EXPECT_EQ(calls[7].count, 9u);
    EXPECT_EQ(calls[7].object, mesh->indexBuffer());
    EXPECT_EQ(calls[7].offset, 0u);
    EXPECT_EQ(calls[7].instances, 1u);
}

TEST_F(MetalDrawTest, ChildrenCarryTheirParentsMatrixAndAnEntityBeforeAnyCameraUsesTheIdentity)
{
    auto t = target();
    auto parent = entity(Shader::PureColor);
    parent->getTransform().position = {1.f, 0.f, 0.f};
    parent->getTransform().updateXform();
    auto child = entity(Shader::PureColor);
    child->getTransform().position = {0.f, 2.f, 0.f};
    child->getTransform().updateXform();
    parent->addChild(child);
    // No camera comes before the entity, so the view and projection part is the identity, without
    // the depth correction either: the expected matrix below is the plain product of the two
    // transforms.
    t->createRenderPass(nullptr, parent)->drawWithoutWaiting(LoadAction::Clear);

    const auto bytes = callsOf(EncoderOp::SetVertexBytes);
    ASSERT_EQ(bytes.size(), 2u);
    // The parent is drawn first, so the second block is the child's. The parent's matrix stands on
    // the left: the child's own move is applied first, then the parent's, which puts the child at
    // (1, 2, 0).
    const glm::mat4 expected = parent->getTransform().xform * child->getTransform().xform;
    float block[16];
    // Copies the 64 bytes of the matrix and leaves the colour that follows it in the block.
    std::memcpy(block, bytes[1].bytes.data(), sizeof block);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(block[i], glm::value_ptr(expected)[i]) << i;
}

TEST_F(MetalDrawTest, VisibilityAndLayerMaskDecideWhatIsDrawn)
{
    struct Case {
        const char* name;
        uint32_t visibility;
        uint32_t parentMask;
        size_t draws; // parent and child together
    };
    // Visibility 0 draws both entities, 1 skips the entity but still walks its children, and 2 or
    // more cuts off the whole branch. The mask is tested per entity: 0x2 & 0x1 is 0 and drops the
    // parent, while the child's 0x1 still matches the camera.
    const Case cases[] = {
        {"visible", 0, ~0u, 2},
        {"children only", 1, ~0u, 1},
        {"hidden", 2, ~0u, 0},
        {"hidden above two", 7, ~0u, 0},
        {"mask misses the parent only", 0, 0x2, 1},
    };
    for (const Case& c : cases) {
        MacStandIn::resetGpu();
        auto t = target();
        auto camera = backend_->createCamera(glm::mat4(1.f), {});
        camera->layerMask = 0x1;
        // The two meshes have different index counts, 3 and 6, so that a single recorded draw
        // tells which entity it came from.
        auto parent = entity(Shader::PureColor, 3);
        parent->visibility = static_cast<EntityVisibility>(c.visibility);
        parent->layerMask = c.parentMask;
        auto child = entity(Shader::PureColor, 6);
        child->layerMask = 0x1;
        parent->addChild(child);
        t->createRenderPass(camera, parent)->drawWithoutWaiting(LoadAction::Clear);
        const auto draws = callsOf(EncoderOp::DrawIndexed);
        EXPECT_EQ(draws.size(), c.draws) << c.name;
        if (c.draws == 1) {
            EXPECT_EQ(draws[0].count, 6u) << c.name << ": the child is the one drawn";
        }
    }
}

TEST_F(MetalDrawTest, ATexturedShaderWithoutTextureSkipsOnlyTheEntity)
{
    auto t = target();
    // `Text` needs a texture and none is set here. The entity is passed over without an exception,
    // unlike one whose texture is set but was never loaded, and its children are still visited.
    auto parent = entity(Shader::Text, 3);
    auto child = entity(Shader::PureColor, 6);
    parent->addChild(child);
    t->createRenderPass(nullptr, parent)->drawWithoutWaiting(LoadAction::Clear);
    const auto draws = callsOf(EncoderOp::DrawIndexed);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].count, 6u);
    // One block for one draw: the skipped entity drops out before its matrix and colour are handed
    // over.
    EXPECT_EQ(callsOf(EncoderOp::SetVertexBytes).size(), 1u);
}

TEST_F(MetalDrawTest, AFailingEntityEndsTheEncodingAndNothingIsPresentedOrCommitted)
{
    struct Case {
        const char* name;
        // Applied to an entity that would otherwise draw, with a valid shader and a loaded
        // texture, so each case fails for its own reason alone.
        std::function<void(IEntity&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"texture never loaded", [&](IEntity& e) { e.setTexture(texture(false)); },
         "apply called on invalid metal texture"},
        {"shader without a slot", [](IEntity& e) { e.setShader(static_cast<Shader>(7)); },
         "Unknown shader: " + stringForEnumImpl(static_cast<Shader>(7))},
        {"missing function", [](IEntity& e) { e.setShader(Shader::Skybox); }, "error getting shader Shader::Skybox: null ptr"},
        {"pipeline error",
         [](IEntity& e) {
             // Arms a failure for the next pipeline to be made. The fresh target has no pipelines
             // yet, so drawing this entity has to make one and meets it.
             MacStandIn::failNextPipeline("bad blend");
             e.setShader(Shader::PureColor);
         },
         "Wrap<GpuPipeline> failed: bad blend"},
    };
    for (const Case& c : cases) {
        MacStandIn::resetGpu();
        // A library made after the removal lacks the function.
        MacStandIn::removeLibraryFunction("skyboxFrag");
        backend_ = std::make_shared<FakeMetalBackend>(alm_);
        // A window target does present its buffer when a draw succeeds, which gives the check for
        // a null `presented` below its meaning.
        auto t = target({64, 64}, false, /*window*/ true);
        auto e = entity(Shader::PureTexture);
        e->setTexture(texture());
        c.spoil(*e);
        auto pass = t->createRenderPass(nullptr, e);
        const std::string thrown = thrownText([&] { pass->drawImpl(LoadAction::Clear, true); });
        // `rfind` with position 0 can match only at the start, so this tests for a prefix and
        // allows the message to carry more text after it.
        EXPECT_EQ(thrown.rfind(c.message, 0), 0u) << c.name << ": " << thrown;
        const auto buffer = lastBuffer();
        ASSERT_FALSE(buffer.calls.empty()) << c.name;
        // Metal does not allow an encoder to be released before its encoding has ended, so the
        // pass must end it on the way out of an exception too.
        EXPECT_EQ(buffer.calls.back().op, EncoderOp::EndEncoding) << c.name;
        EXPECT_EQ(buffer.presented, nullptr) << c.name;
        EXPECT_FALSE(buffer.committed) << c.name;
    }
}

TEST_F(MetalDrawTest, PipelinesFillTheShadersSlotOncePerBlendArray)
{
    struct Case {
        Shader shader;
        size_t slot;
        const char* vertex;
        const char* fragment;
    };
    // The slot is listed for each shader because it does not follow from the order here:
    // `ColorTexture` has 6 and `Text` has 4. `Chaperone` uses the functions of `PureTexture` but
    // keeps a slot of its own.
    const Case cases[] = {
        {Shader::ChromaticAberration, 0, "chromaticAberrationVert", "chromaticAberrationFrag"},
        {Shader::Skybox, 1, "skyboxVert", "skyboxFrag"},
        {Shader::PureTexture, 2, "pureTextureVert", "pureTextureFrag"},
        {Shader::PureColor, 3, "pureColorVert", "pureColorFrag"},
        {Shader::ColorTexture, 6, "colorTextureVert", "colorTextureFrag"},
        {Shader::Text, 4, "textVert", "textFrag"},
        {Shader::Chaperone, 5, "pureTextureVert", "pureTextureFrag"},
    };
    auto t = target({32, 32}, /*depth*/ true);
    auto pass = t->createRenderPass(nullptr, nullptr);
    for (const Case& c : cases) {
        for (BlendMode blend : {BlendMode::Off, BlendMode::Normal}) {
            auto e = entity(c.shader);
            // Every entity gets a texture, since a textured shader without one would be skipped
            // and its pipeline never made.
            e->setTexture(texture());
            e->blendMode = blend;
            pass->add(e);
            pass->add(e); // the second draw reuses the pipeline
        }
    }
    pass->drawWithoutWaiting(LoadAction::Clear);
    pass->drawWithoutWaiting(LoadAction::Load);
    // Seven shaders with two blend modes make 14 pipelines, although 14 entities added twice and
    // drawn in two passes make 56 draws.
    EXPECT_EQ(MacStandIn::pipelinesMade(), 14u);
    // Both blend modes of a shader share one entry, and `Chaperone` has an entry apart from
    // `PureTexture` despite the same function names.
    EXPECT_EQ(backend_->cache.size(), 7u);

    for (const Case& c : cases) {
        for (size_t array = 0; array < 2; ++array) {
            const GpuPipeline* pipeline = t->pipelines[array][c.slot].get();
            ASSERT_NE(pipeline, nullptr) << stringForEnumImpl(c.shader) << " " << array;
            const auto record = MacStandIn::pipelineRecord(pipeline);
            EXPECT_EQ(record.vertexFunction, c.vertex);
            EXPECT_EQ(record.fragmentFunction, c.fragment);
            const GpuPipelineDescription& d = record.description;
            EXPECT_EQ(d.colorFormat, GpuPixelFormat::BGRA8Unorm);
            EXPECT_EQ(d.depthFormat, GpuPixelFormat::Depth32Float);
            // Array 0 holds the pipelines for `BlendMode::Off`, array 1 those for
            // `BlendMode::Normal`.
            EXPECT_EQ(d.blending, array == 1);
            EXPECT_EQ(d.rgbOperation, GpuBlendOperation::Add);
            // With blending on, a source alpha of 0.25 gives 0.25 of the source colour plus 0.75
            // of what is there. The alpha channel is not mixed that way: in both arrays the
            // source's alpha replaces the old one.
            EXPECT_EQ(d.sourceRgb, array == 1 ? GpuBlendFactor::SourceAlpha : GpuBlendFactor::One);
            EXPECT_EQ(d.destinationRgb, array == 1 ? GpuBlendFactor::OneMinusSourceAlpha : GpuBlendFactor::Zero);
            EXPECT_EQ(d.sourceAlpha, GpuBlendFactor::One);
            EXPECT_EQ(d.destinationAlpha, GpuBlendFactor::Zero);
            EXPECT_EQ(d.alphaOperation, GpuBlendOperation::Add);
        }
    }

    auto plain = target();
    plain->createRenderPass(nullptr, entity())->drawWithoutWaiting(LoadAction::Clear);
    // Metal wants a pipeline's depth format to agree with the pass's attachment, so a target
    // without depth needs pipelines that name none. Slot 3 of array 0 is `PureColor` without
    // blending.
    EXPECT_EQ(MacStandIn::pipelineRecord(plain->pipelines[0][3].get()).description.depthFormat,
              GpuPixelFormat::Invalid);
}

TEST_F(MetalDrawTest, TheDepthTextureFollowsTheColourTexturesSize)
{
    auto t = target({64, 32}, /*depth*/ true);
    auto pass = t->createRenderPass(nullptr, entity());
    pass->drawWithoutWaiting(LoadAction::Clear);
    const GpuTexture* first = t->depthTexture.get();
    ASSERT_NE(first, nullptr);
    const auto record = MacStandIn::textureRecord(first);
    EXPECT_EQ(record.description.pixelFormat, GpuPixelFormat::Depth32Float);
    EXPECT_EQ(record.description.width, 64u);
    EXPECT_EQ(record.description.height, 32u);
    EXPECT_EQ(record.description.mipLevels, 1u);
    EXPECT_EQ(record.description.storage, GpuStorage::Private);
    EXPECT_NE(record.description.usage & GpuUsage::renderTarget, 0u);

    // An unchanged size must keep the texture, or each frame would allocate a new one.
    pass->drawWithoutWaiting(LoadAction::Clear);
    EXPECT_EQ(t->depthTexture.get(), first);

    // Only the width changes, so a comparison of heights alone would miss it. The depth texture is
    // replaced during the next draw, which is why its size is read after that.
    t->resizeTexture({48, 32});
    pass->drawWithoutWaiting(LoadAction::Clear);
    ASSERT_NE(t->depthTexture.get(), nullptr);
    // The size is checked rather than the address, because a new texture may be placed where the
    // old one was freed.
    EXPECT_EQ(t->depthTexture->width(), 48u);
    EXPECT_EQ(lastBuffer().pass.depthTexture, t->depthTexture.get());
}

TEST_F(MetalDrawTest, AWaitingPassWaitsForItsBufferAndReportsTheIntervalANonWaitingOneGivesNoWaiter)
{
    auto t = target({64, 64}, false, /*window*/ true);
    auto pass = t->createRenderPass(nullptr, entity());

    // Without waiting, the returned waiter is empty and tests false, yet the frame is presented
    // and committed all the same.
    EXPECT_FALSE(pass->drawImpl(LoadAction::Clear, false));
    EXPECT_TRUE(lastBuffer().committed);
    EXPECT_NE(lastBuffer().presented, nullptr);

    // Keeps buffers from completing until `completeCommandBuffers`, so that the waiter has
    // something to block on.
    MacStandIn::holdCompletion(true);
    t->frameInterval = std::chrono::microseconds(16666);
    IRenderPass::Waiter waiter = pass->drawImpl(LoadAction::Clear, true);
    ASSERT_TRUE(waiter);
    // Atomic because it is read while the thread may still be running. `timing` needs no such
    // care: it is read only after `join`.
    std::atomic<bool> returned{false};
    VSyncTimingInfo timing;
    std::thread waiting([&] {
        timing = waiter();
        returned = true;
    });
    // Gives the thread time to return wrongly. A thread that starts late cannot make the check
    // fail, as the buffer is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "the waiter returned before its buffer completed";
    // Must come before `join`, which would otherwise wait for a thread that is itself waiting for
    // the buffer.
    MacStandIn::completeCommandBuffers();
    waiting.join();
    EXPECT_EQ(timing.frameInterval.count(), 16666);
    EXPECT_EQ(lastBuffer().waits, 1u);
    // The buffer was let go: a second call returns at once.
    waiter();

    // Without a measured period the pass times its frames itself: 16000 µs the first time.
    t->frameInterval = std::chrono::microseconds(0);
    // Completion has to be released first, since the next line calls the waiter on this same
    // thread and nobody would be left to complete its buffer.
    MacStandIn::holdCompletion(false);
    EXPECT_EQ(pass->drawImpl(LoadAction::Clear, true)().frameInterval.count(), 16000);
}

// The waiter used to keep the pass's this and read the target through it after both were gone,
// and took its time from the wall clock.
TEST_F(MetalDrawTest, AWaiterOutlivesItsPassAndTargetAndTimesOnTheMonotonicClock)
{
    struct Case {
        const char* name;
        int64_t targetInterval;
        int64_t expected;
    };
    // Without a measured period the first frame is timed at 16000 µs.
    for (const Case& c : {Case{"measured period", 11111, 11111}, Case{"timed by the pass", 0, 16000}}) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block, which destroys the pass and the target at its end
        // while the waiter lives on.
        IRenderPass::Waiter waiter;
        {
            auto t = target({32, 32}, false, /*window*/ true);
            t->frameInterval = std::chrono::microseconds(c.targetInterval);
            auto pass = t->createRenderPass(nullptr, entity());
            // The buffer is still incomplete when its pass and target go, so the waiter has to
            // keep whatever it needs by itself.
            MacStandIn::holdCompletion(true);
            waiter = pass->drawImpl(LoadAction::Clear, true);
            ASSERT_TRUE(waiter);
        }
        MacStandIn::completeCommandBuffers();
        MacStandIn::holdCompletion(false);
        // The two readings enclose the call, so the reported time must lie between them on the
        // same clock. A wall-clock time counts from 1970 and would normally fall far outside.
        const auto before = std::chrono::steady_clock::now().time_since_epoch();
        const VSyncTimingInfo timing = waiter();
        const auto after = std::chrono::steady_clock::now().time_since_epoch();
        EXPECT_EQ(timing.frameInterval.count(), c.expected);
        EXPECT_GE(timing.vsyncTime.time_since_epoch(), before);
        EXPECT_LE(timing.vsyncTime.time_since_epoch(), after);
    }
}

TEST_F(MetalDrawTest, APassNeedsAMetalTargetAndAQueue)
{
    auto t = target();
    // A missing queue is refused in the constructor, before anything is drawn.
    EXPECT_EQ(thrownText([&] { MetalRenderPass(t, backend_->device.get(), nullptr); }).rfind("null ptr", 0), 0u);
    MacStandIn::refuseNext(MacStandIn::GpuMake::CommandBuffer);
    auto pass = t->createRenderPass(nullptr, nullptr);
    EXPECT_EQ(thrownText([&] { pass->drawImpl(LoadAction::Clear, false); }).rfind("null ptr", 0), 0u);
    // Each refusal is used up by one attempt, so the same pass now gets its command buffer and
    // fails one step later, at the encoder. That buffer must stay uncommitted.
    MacStandIn::refuseNext(MacStandIn::GpuMake::RenderEncoder);
    EXPECT_EQ(thrownText([&] { pass->drawImpl(LoadAction::Clear, false); }).rfind("null ptr", 0), 0u);
    EXPECT_FALSE(lastBuffer().committed);
}

// A chain of entities deeper than a thread's stack would hold one call per level is drawn whole,
// on a small stack that a draw nesting one call per level overflows in every build type: only
// the leaf has a mesh, drawn once the walk has come down the chain. Each depth runs in a fresh
// process, so that a stack overflow names its case and spares the others.
class MetalDrawDepthTest : public MetalDrawTest, public ::testing::WithParamInterface<int> {};

TEST_P(MetalDrawDepthTest, ChainIsDrawnWhole)
{
    const int depth = GetParam();
    VeyrTest::inFreshProcess(
        [&] {
            auto t = target();
            // Puts `depth` plain entities above the one with a mesh. They draw nothing but still
            // have to be walked through to reach the leaf.
            std::shared_ptr<IEntity> root =
                VeyrTest::chainAbove(entity(Shader::PureColor), depth, [&] { return backend_->createEntity(); });
            auto pass = t->createRenderPass(nullptr, root);
            // 256 KiB leaves about 262 bytes a level at 1,000 levels and about 26 at 10,000, less
            // than a single 64-byte matrix. The walk therefore has to keep its state off the
            // stack.
            VeyrTest::onSmallStack(256 * 1024, [&] { pass->drawWithoutWaiting(LoadAction::Clear); });
            EXPECT_EQ(callsOf(EncoderOp::DrawIndexed).size(), 1u);
            // The pass goes before `root`, so that the chain is let go here, inside the fresh
            // process and off the small stack, before `TearDown` runs.
            pass.reset();
            root.reset();
        },
        [&] { TearDown(); });
}

// As deep as the backend-neutral walks go at 1,000 and 10,000 levels; 10,000 levels of a draw
// that keeps two matrices a level take more than 1 MiB, four times the stack it runs on.
INSTANTIATE_TEST_SUITE_P(Chains, MetalDrawDepthTest, ::testing::Values(1000, 10000));

} // namespace
