// The Metal backend on the recording GPU stand-in: its factories and their failures, texture
// uploads, render textures on surfaces, meshes, the fence, and every GPU object it made
// released once the backend and its objects are gone.
#include "render/metal/MetalBackend.h"

#include "common/AppLifecycleManager.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "render/Camera.h"
#include "render/Entity.h"
#include "render/RenderPass.h"
#include "render/TextureRef.h"
#include "render/image/Image.h"
#include "render/metal/MetalMesh.h"
#include "render/metal/MetalRenderTexture.h"
#include "render/metal/MetalShaderLibrary.h"
#include "render/metal/MetalTexture.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Veyr;
using namespace Veyr::MacPlatform;
using namespace VeyrTest;

namespace {

class MacMetalBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MacStandIn::resetGpu();
        MacStandIn::acceptEverySurfaceSize();
        liveBefore_ = MacStandIn::liveGpuObjects();
    }
    void TearDown() override
    {
        MacStandIn::resetGpu();
        // Nothing the backend made outlives it and its objects.
        EXPECT_EQ(MacStandIn::liveGpuObjects(), liveBefore_);
    }

    std::shared_ptr<MetalBackend> noDisplay()
    {
        return std::static_pointer_cast<MetalBackend>(makeMetalNoDisplayBackend(alm_));
    }

    // An application's texture on a device of its own, as compositor submission receives it.
    struct ApplicationTexture {
        // Declared before the texture and therefore destroyed after it, so the device outlives the
        // texture made on it.
        MacRef<GpuDevice> device;
        MacRef<GpuTexture> texture;
        // Holds a plain pointer to the system's texture object, so it may be used only while the
        // texture above lives.
        Veyr_MetalTexture record{};
    };
    static ApplicationTexture applicationTexture()
    {
        ApplicationTexture app;
        app.device = adoptMacObject(Gpu::makeDefaultDevice());
        app.texture = adoptMacObject(
            app.device->makeTexture(describeFlatTexture(GpuPixelFormat::BGRA8Unorm, 40, 20, false)));
        app.record.header.graphicsAPI = Veyr_GraphicsAPI_Metal;
        // The application holds the system's texture object, not one of ours.
        app.record.texture = Gpu::nativeTexture(app.texture.get());
        return app;
    }

    AppLifecycleManager alm_{false};
    LogCapture log_;
    long liveBefore_ = 0;
};

// Searching backwards from position 0 can match only at the start, so this tests for a prefix. It
// serves messages whose end varies, such as the type name after a null pointer error.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(MacMetalBackendTest, EveryFactoryMakesANonHmdBackendWithTheFlipFlag)
{
    // Declared before the backends, so the application's objects outlive the backend that borrows
    // them.
    auto app = applicationTexture();
    const std::shared_ptr<IRenderingBackend> backends[] = {
        makeMetalNoDisplayBackend(alm_),
        makeMetalBorrowedBackend(alm_, app.record.header),
    };
    for (const auto& backend : backends) {
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->constants().backendType, BackendType::NonHMD);
        EXPECT_EQ(backend->constants().flipTextureY, 1u);
        EXPECT_EQ(backend->getWindow(), nullptr);
        // Neither backend has a window, so there is no back buffer to make and the result is empty
        // rather than an error.
        EXPECT_FALSE(backend->createBackbufferImpl());
        // The embedded library went to the GPU whole.
        auto* metal = static_cast<MetalBackend*>(backend.get());
        const auto bytes = MacStandIn::libraryBytes(&metal->shaderLibrary());
        // Compares the whole library by content and length, so a cut or shifted copy would fail.
        EXPECT_EQ(bytes, std::vector<uint8_t>(veyrMetalShaderLibrary,
                                              veyrMetalShaderLibrary + veyrMetalShaderLibraryLength));
    }
    EXPECT_EQ(log_.count("Created metal backend!"), 2u);
}

TEST_F(MacMetalBackendTest, BorrowedBackendRefusesOtherRecordsAndGivesBackTheApplicationsObjects)
{
    auto app = applicationTexture();
    // Noted after the application's own set-up and before any borrowing, so the comparison at the
    // end shows just what the backend took and gave back.
    const long deviceReferences = app.device->references();
    const long textureReferences = app.texture->references();

    Veyr_GLTexture gl{};
    gl.header.graphicsAPI = Veyr_GraphicsAPI_OpenGL;
    EXPECT_EQ(thrownText([&] { makeMetalBorrowedBackend(alm_, gl.header); }),
              "Invalid VeyrPublic::CompositorTexture cast, expected: VeyrPublic::GraphicsAPI::Metal instead of "
              "VeyrPublic::GraphicsAPI::OpenGL");
    // The right API but no texture: the record passes the check of its header and fails at the
    // null pointer, with a different message from the OpenGL record.
    Veyr_MetalTexture null{};
    null.header.graphicsAPI = Veyr_GraphicsAPI_Metal;
    EXPECT_TRUE(startsWith(thrownText([&] { makeMetalBorrowedBackend(alm_, null.header); }), "null ptr of type "));

    {
        // Everything that borrows lives in this block. The address, the wrapped texture and the
        // backend are gone at its end, and only then can the reference counts be compared.
        auto backend = std::static_pointer_cast<MetalBackend>(makeMetalBorrowedBackend(alm_, app.record.header));
        // A borrowed backend takes no device argument; it works on the device that the
        // application's texture belongs to.
        EXPECT_EQ(backend->device(), app.device.get());
        auto wrapped = backend->createTextureFromPointer(app.record.header);
        EXPECT_EQ(wrapped->size(), glm::ivec2(40, 20));
        const auto ref = wrapped->textureAddress();
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->compositorTexture()->graphicsAPI, Veyr_GraphicsAPI_Metal);
        // The cast from header to full record relies on the header standing at the start of
        // Veyr_MetalTexture and on graphicsAPI having been checked, as the line before does.
        EXPECT_EQ(reinterpret_cast<const Veyr_MetalTexture*>(ref->compositorTexture())->texture, app.record.texture)
            << "the application's own texture object comes back";

        // createTextureFromPointer checks its record again, so having made the backend from a good
        // record does not open the way for a bad one later.
        EXPECT_TRUE(startsWith(thrownText([&] { backend->createTextureFromPointer(gl.header); }),
                               "Invalid VeyrPublic::CompositorTexture cast"));
        EXPECT_TRUE(
            startsWith(thrownText([&] { backend->createTextureFromPointer(null.header); }), "null ptr of type "));
    }
    EXPECT_EQ(app.device->references(), deviceReferences);
    EXPECT_EQ(app.texture->references(), textureReferences);
}

// The record's texture used to be cast to the layer's own texture object, so a pointer of ours
// where the system's texture object belongs was drawn from, and a texture of ours reached the
// application as a pointer of ours.
TEST_F(MacMetalBackendTest, RecordsCarryTheSystemsTextureObjectsNeverTheLayersOwn)
{
    auto app = applicationTexture();
    ASSERT_NE(app.record.texture, nullptr);
    EXPECT_NE(app.record.texture, static_cast<void*>(app.texture.get()));

    Veyr_MetalTexture ours = app.record;
    // The header stays right and only the pointer is of the wrong kind. It is not null itself, yet
    // it is refused with the null pointer message, because no system texture is found behind it.
    ours.texture = app.texture.get();
    EXPECT_TRUE(startsWith(thrownText([&] { makeMetalBorrowedBackend(alm_, ours.header); }), "null ptr of type "));

    auto backend = std::static_pointer_cast<MetalBackend>(makeMetalBorrowedBackend(alm_, app.record.header));
    EXPECT_TRUE(
        startsWith(thrownText([&] { backend->createTextureFromPointer(ours.header); }), "null ptr of type "));

    // A texture the backend made reaches the application, as the mirror texture does, as the
    // system's object, which names the same texture when it comes back.
    auto made = backend->createRenderTexture(8, 4, SharedTextureAccess::None, RenderTargetOptions{},
                                             TextureSharingOptions{});
    const auto ref = made->getTexture()->textureAddress();
    ASSERT_TRUE(ref);
    const auto* record = reinterpret_cast<const Veyr_MetalTexture*>(ref->compositorTexture());
    auto* layerTexture = static_cast<MetalTexture*>(made->getTexture().get())->gpuTexture();
    EXPECT_NE(record->texture, static_cast<void*>(layerTexture));
    auto again = backend->createTextureFromPointer(record->header);
    // The round trip ends at the very same GPU texture object and not at a second wrapper around
    // it, so identity can be compared by pointer.
    EXPECT_EQ(static_cast<MetalTexture&>(*again).gpuTexture(), layerTexture);
}

TEST_F(MacMetalBackendTest, ConstructionFailuresThrowAndLeaveNothingBehind)
{
    MacStandIn::setDefaultDevicePresent(false);
    EXPECT_TRUE(startsWith(thrownText([&] { makeMetalNoDisplayBackend(alm_); }), "null ptr of type "));
    // The device has to be back before the next failures are arranged, as each of them happens at
    // a later step of construction.
    MacStandIn::setDefaultDevicePresent(true);

    MacStandIn::failNextLibrary("corrupt library");
    EXPECT_EQ(thrownText([&] { makeMetalNoDisplayBackend(alm_); }), "Wrap<GpuLibrary> failed: corrupt library");

    // Each refusal holds for one creation only, so the second pass gets past the command queue and
    // fails at its own step.
    for (auto refusal : {MacStandIn::GpuMake::CommandQueue, MacStandIn::GpuMake::Bytes}) {
        MacStandIn::refuseNext(refusal);
        EXPECT_TRUE(startsWith(thrownText([&] { makeMetalNoDisplayBackend(alm_); }), "null ptr of type "));
    }
    // The success line comes only after every step has worked, so none of the four failed attempts
    // may have logged it. That they also released the parts already made is shown by the count in
    // TearDown.
    EXPECT_EQ(log_.count("Created metal backend!"), 0u);
}

// Fills each layer with a byte of its own, 0x10 plus the layer's number, so layer 5 holds 0x15 and
// a face sent to the wrong slice can be told by its content.
Image filledImage(ImageFormat format, uint64_t width, uint64_t height, uint64_t layers)
{
    Image image;
    image.allocate(format, {width, height}, layers, 1);
    for (uint64_t layer = 0; layer < layers; ++layer)
        std::memset(image.getData(layer, 0), static_cast<int>(0x10 + layer), image.bytesPerLayer(0));
    return image;
}

TEST_F(MacMetalBackendTest, LoadsChooseThePixelFormatAndKindOrFail)
{
    auto backend = noDisplay();
    struct Case {
        ImageFormat format;
        uint64_t width, height, layers;
        GpuPixelFormat pixelFormat; // Invalid: the load fails with the error
        GpuTextureKind kind;
        const char* error;
    };
    // The layer count decides the kind: 1 gives a flat texture, 6 a cube whose sides must be
    // equal, and 3 is refused. The pixel format follows from the image format alone, with both
    // 24-bit formats ending up as RGBA8.
    const Case cases[] = {
        {ImageFormat::Gray8, 4, 2, 1, GpuPixelFormat::R8Unorm, GpuTextureKind::Flat, ""},
        {ImageFormat::RGB24, 4, 2, 1, GpuPixelFormat::RGBA8Unorm, GpuTextureKind::Flat, ""},
        {ImageFormat::BGR24, 4, 2, 1, GpuPixelFormat::RGBA8Unorm, GpuTextureKind::Flat, ""},
        {ImageFormat::RGBA32, 4, 2, 1, GpuPixelFormat::RGBA8Unorm, GpuTextureKind::Flat, ""},
        {ImageFormat::BGRA32, 4, 2, 1, GpuPixelFormat::BGRA8Unorm, GpuTextureKind::Flat, ""},
        {ImageFormat::DXT1, 8, 4, 1, GpuPixelFormat::BC1RGBA, GpuTextureKind::Flat, ""},
        {ImageFormat::RGBA32, 4, 4, 6, GpuPixelFormat::RGBA8Unorm, GpuTextureKind::Cube, ""},
        {ImageFormat::RGBA32, 4, 2, 6, GpuPixelFormat::Invalid, GpuTextureKind::Cube,
         "Unable to load texture: Cube maps must be square"},
        {ImageFormat::RGBA32, 4, 4, 3, GpuPixelFormat::Invalid, GpuTextureKind::Flat,
         "Unable to load texture: Invalid number of layers for a texture 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        SCOPED_TRACE(c.layers);
        // A new texture for each case, since a texture is invalid and without an address only
        // until its first load.
        auto texture = std::static_pointer_cast<MetalTexture>(backend->createTexture());
        EXPECT_FALSE(texture->isValid());
        EXPECT_FALSE(texture->textureAddress());
        const Image image = filledImage(c.format, c.width, c.height, c.layers);
        if (c.pixelFormat == GpuPixelFormat::Invalid) {
            EXPECT_EQ(thrownText([&] { texture->load(image); }), c.error);
            continue;
        }
        texture->load(image);
        ASSERT_TRUE(texture->isValid());
        EXPECT_EQ(texture->size(), glm::ivec2(c.width, c.height));
        const auto record = MacStandIn::textureRecord(texture->gpuTexture());
        EXPECT_EQ(record.description.pixelFormat, c.pixelFormat);
        EXPECT_EQ(record.description.kind, c.kind);
        EXPECT_EQ(record.description.mipLevels, 1u);
        // One upload per layer, in layer order, which the loop below relies on when it uses the
        // layer as the index.
        ASSERT_EQ(record.replacements.size(), c.layers);
        // 24-bit images arrive widened to four bytes a pixel.
        const Image expected = c.pixelFormat == GpuPixelFormat::RGBA8Unorm ? image.convertToFormat(ImageFormat::RGBA32)
                                                                         : Image(image);
        // Checks each upload against the image in the form the GPU gets. A row of 4 RGB24 pixels,
        // for example, grows from 12 to 16 bytes, so both the pitch and the bytes must come from
        // the converted image.
        for (uint64_t layer = 0; layer < c.layers; ++layer) {
            const auto& replaced = record.replacements[layer];
            EXPECT_EQ(replaced.slice, layer);
            EXPECT_EQ(replaced.level, 0u);
            EXPECT_EQ(replaced.region.width, c.width);
            EXPECT_EQ(replaced.region.height, c.height);
            EXPECT_EQ(replaced.bytesPerRow, expected.bytesPerRow(0));
            // Must be an assertion that stops the test: the comparison below reads as many bytes
            // from the expected image as were uploaded.
            ASSERT_EQ(replaced.bytes.size(), expected.bytesPerLayer(0));
            EXPECT_EQ(std::memcmp(replaced.bytes.data(), expected.getData(layer, 0), replaced.bytes.size()), 0);
        }
    }

    auto texture = backend->createTexture();
    uint8_t pixels[16] = {};
    // The number is cast to the enum to get a format that load does not know. The error carries
    // the number itself, as there is no name to print.
    EXPECT_EQ(thrownText([&] { texture->load(Image(static_cast<ImageFormat>(9), {2, 2}, pixels, 0)); }),
              "Unable to load texture: Invalid color format 9");
    EXPECT_EQ(thrownText([&] { texture->load(Image()); }), "Unable to load texture: Invalid image");
}

TEST_F(MacMetalBackendTest, ReloadsReuseTheTextureUnlessTheImageChanged)
{
    auto backend = noDisplay();
    auto texture = std::static_pointer_cast<MetalTexture>(backend->createTexture());
    texture->load(filledImage(ImageFormat::RGBA32, 8, 8, 1));
    GpuTexture* first = texture->gpuTexture();
    // The counter covers all textures made so far, so only the difference from this point says
    // anything about the reloads.
    const long madeAfterFirst = GpuTexture::madeCount();

    // Same format, size and layers: the existing GPU texture is kept and only its content is
    // written again, which makes two uploads on one object.
    texture->load(filledImage(ImageFormat::RGBA32, 8, 8, 1));
    EXPECT_EQ(texture->gpuTexture(), first);
    EXPECT_EQ(GpuTexture::madeCount(), madeAfterFirst);
    EXPECT_EQ(MacStandIn::textureRecord(first).replacements.size(), 2u);

    // A new width needs a new GPU texture. The pointer in first is not used after this line, since
    // the old texture may be gone.
    texture->load(filledImage(ImageFormat::RGBA32, 16, 8, 1));
    EXPECT_EQ(GpuTexture::madeCount(), madeAfterFirst + 1);
    EXPECT_EQ(texture->size(), glm::ivec2(16, 8));
}

TEST_F(MacMetalBackendTest, Dxt1CubeFacesGoToTheirSlicesWithTheBlockRowPitch)
{
    auto backend = noDisplay();
    // DXT1 stores each block of 4 × 4 pixels in 8 bytes, so a row of blocks takes 512 / 4 × 8 =
    // 1024 bytes, and 2048 at a side of 1024. A pitch counted per pixel row would be wrong.
    for (const auto& [side, pitch] : {std::pair<uint64_t, size_t>{512, 1024}, {1024, 2048}}) {
        SCOPED_TRACE(side);
        auto texture = std::static_pointer_cast<MetalTexture>(backend->createTexture());
        texture->load(filledImage(ImageFormat::DXT1, side, side, 6));
        const auto record = MacStandIn::textureRecord(texture->gpuTexture());
        EXPECT_EQ(record.description.kind, GpuTextureKind::Cube);
        EXPECT_EQ(record.description.pixelFormat, GpuPixelFormat::BC1RGBA);
        ASSERT_EQ(record.replacements.size(), 6u);
        for (uint32_t face = 0; face < 6; ++face) {
            EXPECT_EQ(record.replacements[face].slice, face);
            EXPECT_EQ(record.replacements[face].bytesPerRow, pitch);
            EXPECT_EQ(record.replacements[face].bytes.front(), 0x10 + face);
        }
    }
}

TEST_F(MacMetalBackendTest, RenderTexturesAreSharedThroughASurfaceUnlessAccessIsNone)
{
    auto backend = noDisplay();

    // With access None there is no surface at all: the id is invalid, the texture carries surface
    // number 0, and the size comes from the arguments instead of the id.
    auto local = std::static_pointer_cast<MetalRenderTexture>(
        backend->createRenderTexture(64, 32, SharedTextureAccess::None, {}, {}));
    EXPECT_FALSE(local->id().isValid());
    EXPECT_EQ(MacStandIn::textureRecord(local->colorTexture()).surfaceId, 0u);
    EXPECT_EQ(local->size(), glm::ivec2(64, 32));
    EXPECT_FALSE(local->lockable());

    auto shared = std::static_pointer_cast<MetalRenderTexture>(
        backend->createRenderTexture(64, 32, SharedTextureAccess::Write, {}, {}));
    ASSERT_TRUE(shared->id().isValid());
    EXPECT_EQ(shared->id().getSize(), glm::ivec2(64, 32));
    const auto record = MacStandIn::textureRecord(shared->colorTexture());
    // The number in the id is the one the GPU texture was made on, so whoever opens the record
    // sees what is drawn here.
    EXPECT_EQ(record.surfaceId, shared->id().surface()->surfaceId());
    EXPECT_EQ(record.plane, 0u);
    EXPECT_EQ(record.description.pixelFormat, GpuPixelFormat::BGRA8Unorm);
    EXPECT_EQ(record.description.usage, GpuUsage::shaderRead | GpuUsage::renderTarget);
    EXPECT_EQ(record.description.width, 64u);
    EXPECT_EQ(record.description.height, 32u);
    // No depth was asked for in the options, so no depth state is made.
    EXPECT_FALSE(shared->depthState);
    // The sampled side is the same GPU texture.
    EXPECT_EQ(std::static_pointer_cast<MetalTexture>(shared->getTexture())->gpuTexture(), shared->colorTexture());
    // An offscreen target hands out its own colour texture for every frame, and the drawable is
    // empty because there is nothing to present.
    const auto frame = shared->nextDrawable();
    EXPECT_EQ(frame.texture, shared->colorTexture());
    EXPECT_FALSE(frame.drawable);

    // A refused surface leaves an unshared texture of the size.
    MacStandIn::refuseSurfaceSize(48, 16);
    // Sharing is given up without an exception, so a caller that needs the surface has to check
    // that the id is valid.
    auto refused = backend->createRenderTexture(48, 16, SharedTextureAccess::ReadWrite, {}, {});
    EXPECT_FALSE(refused->id().isValid());
    EXPECT_EQ(refused->size(), glm::ivec2(48, 16));
    // Of this fixture only SetUp lifts refusals, not TearDown, so the test takes back its own.
    MacStandIn::acceptEverySurfaceSize();
}

TEST_F(MacMetalBackendTest, RenderTextureSizeRulesAndDepth)
{
    auto backend = noDisplay();
    EXPECT_EQ(thrownText([&] { backend->createRenderTexture(0, 0, SharedTextureAccess::None, {}, {}); }),
              "Zero image size");
    // The size of a shared texture is taken from its id, and an invalid id reports (0, 0), so it
    // ends in the same error as a size of zero.
    EXPECT_EQ(thrownText([&] { backend->getSharedRenderTexture(RenderTextureId(), SharedTextureAccess::Read); }),
              "Zero image size");
    EXPECT_EQ(thrownText([&] {
                  // The constructor is called directly because it takes the id and the size
                  // separately, which is how the two can be made to disagree.
                  MetalRenderTexture(backend, backend->device(), backend->commandQueue(), {},
                                     RenderTextureId(glm::ivec2(32, 32)), glm::ivec2(64, 32));
              }),
              "Inconsistent shared texture size: (64, 32) (32, 32)");

    // Another holder of the surface opens it at the surface's size.
    auto exported = backend->createRenderTexture(24, 12, SharedTextureAccess::Write, {}, {});
    AppLifecycleManager alm(false);
    // Opening the record gives a second id on the same surface, with its own lifecycle manager;
    // the exported texture stays alive meanwhile, or the lookup would find nothing.
    auto opened = std::static_pointer_cast<MetalRenderTexture>(backend->getSharedRenderTexture(
        RenderTextureId(alm, exported->id().toSharedMem()), SharedTextureAccess::Read));
    EXPECT_EQ(opened->size(), glm::ivec2(24, 12));
    EXPECT_EQ(MacStandIn::textureRecord(opened->colorTexture()).surfaceId, exported->id().surface()->surfaceId());

    RenderTargetOptions depth;
    depth.depth = 1;
    auto withDepth = std::static_pointer_cast<MetalRenderTexture>(
        backend->createRenderTexture(8, 8, SharedTextureAccess::None, depth, {}));
    ASSERT_TRUE(withDepth->depthState);
    const auto description = MacStandIn::depthDescription(withDepth->depthState.get());
    // Less-or-equal lets a fragment at the same depth as the stored one pass, and the writes make
    // later draws compare against it.
    EXPECT_EQ(description.compare, GpuCompare::LessEqual);
    EXPECT_TRUE(description.depthWrites);
    EXPECT_EQ(description.label, "VEYRDepthDescriptor");

    // Here the surface itself is granted and only the GPU texture on it is refused. That throws,
    // unlike a refused surface, which falls back to an unshared texture.
    MacStandIn::refuseNext(MacStandIn::GpuMake::SurfaceTexture);
    EXPECT_TRUE(startsWith(
        thrownText([&] { backend->createRenderTexture(8, 8, SharedTextureAccess::Write, {}, {}); }),
        "null ptr of type "));
}

TEST_F(MacMetalBackendTest, MeshVerticesAreWidenedTo48BytesAndIndicesTo32Bits)
{
    auto backend = noDisplay();
    std::vector<Vertex> vertices(2);
    // A vertex has 4 + 2 + 4 floats, 40 bytes. On the GPU the middle field is padded to four
    // floats, which makes 12 floats or 48 bytes, and 96 for the two; the expected array shows the
    // padding as two zeros after 5, 6 and after 15, 16.
    vertices[0] = {{1, 2, 3, 4}, {5, 6}, {7, 8, 9, 10}};
    vertices[1] = {{11, 12, 13, 14}, {15, 16}, {17, 18, 19, 20}};
    auto mesh = std::static_pointer_cast<MetalMesh>(backend->createMeshFromVertices(vertices, {0, 1, 1, 70000}));

    EXPECT_EQ(mesh->indexCount(), 4u);
    ASSERT_EQ(mesh->vertexBuffer()->length(), 96u);
    const float expected[24] = {1,  2,  3,  4,  5,  6,  0,  0,  7,  8,  9,  10,
                                11, 12, 13, 14, 15, 16, 0,  0,  17, 18, 19, 20};
    EXPECT_EQ(std::memcmp(mesh->vertexBuffer()->contents(), expected, sizeof expected), 0);
    EXPECT_EQ(MacStandIn::bufferOptions(mesh->vertexBuffer()), 0u);

    ASSERT_EQ(mesh->indexBuffer()->length(), 16u);
    // 70000 does not fit into 16 bits, so it arrives whole only if the indices are stored with 32.
    // It also lies far beyond the two vertices, which shows that indices are not checked against
    // them.
    const int32_t indices[4] = {0, 1, 1, 70000};
    EXPECT_EQ(std::memcmp(mesh->indexBuffer()->contents(), indices, sizeof indices), 0);
    EXPECT_EQ(MacStandIn::bufferOptions(mesh->indexBuffer()), 0u);

    MacStandIn::refuseNext(MacStandIn::GpuMake::Buffer);
    EXPECT_TRUE(startsWith(thrownText([&] { backend->createMeshFromVertices(vertices, {0}); }), "null ptr of type "));
}

TEST_F(MacMetalBackendTest, FenceWaitsForNothingAndWarnsOncePerProcess)
{
    auto first = noDisplay();
    auto second = noDisplay();
    // Three fences from two backends must give a single warning, so the flag behind it is shared
    // by the process and not kept in each backend. For the count to be 1, no earlier test in the
    // same process may have asked for a fence.
    for (const auto& backend : {first, second, first}) {
        auto fence = backend->injectGpuFence();
        ASSERT_TRUE(fence);
        EXPECT_FALSE(fence->allowsDeferredPublication());
        // Returns without any work having been sent to the GPU, so it must not block.
        fence->wait();
    }
    EXPECT_EQ(log_.count("Using fake fence"), 1u);
    EXPECT_TRUE(log_.contains(LogLevel::Warning, "Using fake fence"));
}

TEST_F(MacMetalBackendTest, ObjectsNeedABackendOwnedBySharedPointers)
{
    MetalBackend::Construction construction;
    construction.device = adoptMacObject(Gpu::makeDefaultDevice());
    // A local object that no shared_ptr owns. The backend's objects are handed a shared pointer to
    // it, and asking for one here throws std::bad_weak_ptr instead of leaving them with a pointer
    // to something that may be gone.
    MetalBackend unowned(alm_, std::move(construction));
    EXPECT_THROW(unowned.createTexture(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.createEntity(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.injectGpuFence(), std::bad_weak_ptr);
}

// The road of compositor submission: the application's texture drawn by a borrowed backend into
// a shared render texture, one non-waiting pass that the drawing code reaches through the
// backend's own texture, mesh and shader library.
TEST_F(MacMetalBackendTest, ABorrowedBackendCopiesTheApplicationsTextureIntoASharedRenderTexture)
{
    auto app = applicationTexture();
    auto backend = std::static_pointer_cast<MetalBackend>(makeMetalBorrowedBackend(alm_, app.record.header));
    // The same 40 × 20 as the application's texture, with Write access so that the result lies on
    // a surface.
    auto target = std::static_pointer_cast<MetalRenderTexture>(
        backend->createRenderTexture(40, 20, SharedTextureAccess::Write, {}, {}));
    auto source = std::static_pointer_cast<MetalTexture>(backend->createTextureFromPointer(app.record.header));
    auto entity = backend->createEntity();
    entity->setShader(Shader::PureTexture);
    entity->setTexture(source);
    // The rectangle is two triangles, so its mesh has the 6 indices that the draw call is expected
    // to use below.
    entity->setMesh(backend->createRectangleMesh({0.f, 1.f, 1.f, 0.f}));
    auto camera = backend->createCamera(glm::mat4(1.f), {});

    auto pass = target->createRenderPass(camera, entity);
    // Drawn twice so that the second pass can show that the pipeline and the shader functions of
    // the first are used again.
    pass->drawWithoutWaiting(LoadAction::Discard);
    pass->drawWithoutWaiting(LoadAction::Discard);

    const auto buffers = MacStandIn::commandBuffers();
    ASSERT_EQ(buffers.size(), 2u);
    for (const auto& buffer : buffers) {
        EXPECT_TRUE(buffer.committed);
        // No wait was recorded on either buffer: the work is committed and the call returns
        // without waiting for the GPU.
        EXPECT_EQ(buffer.waits, 0u);
        EXPECT_EQ(buffer.queue, backend->commandQueue());
        EXPECT_EQ(buffer.pass.colorTexture, target->colorTexture());
        // Discard promises that the old content is not needed, so the GPU is told not to load it.
        EXPECT_EQ(buffer.pass.colorLoad, GpuLoadAction::DontCare);
        // Both start anew for each buffer, so the second pass cannot pass on the calls of the
        // first. Each keeps the last matching call it meets.
        bool textured = false;
        size_t drawn = 0;
        for (const auto& call : buffer.calls) {
            // Compares with the application's own GPU texture, bound at index 0, so the pass
            // samples it directly and not a copy.
            if (call.op == MacStandIn::EncoderOp::SetFragmentTexture)
                textured = call.object == app.texture.get() && call.index == 0;
            if (call.op == MacStandIn::EncoderOp::DrawIndexed)
                drawn = call.count;
        }
        EXPECT_TRUE(textured);
        EXPECT_EQ(drawn, 6u);
    }
    // The pipeline and the shader's functions are made once for both passes.
    EXPECT_EQ(MacStandIn::pipelinesMade(), 1u);
    // Checked before the indexing below, which on a standard map would add an empty entry for a
    // missing shader.
    ASSERT_EQ(backend->shaderCache().count(Shader::PureTexture), 1u);
    EXPECT_EQ(backend->shaderCache()[Shader::PureTexture].vertexFunction->name(), "pureTextureVert");
}

} // namespace
