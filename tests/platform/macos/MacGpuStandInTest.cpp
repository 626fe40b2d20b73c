// The recording GPU stand-in the Metal backend's tests read: the embedded library it accepts,
// the calls it records in order, command buffers that complete only when the test says, and
// every object it made gone once its holders are.
// ctest-labels: threads
#include "common/macos/TextBridge.h"
#include "platform/macos/standin/GpuControls.h"
#include "platform/macos/standin/SurfaceControls.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalShaderLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Veyr;
using namespace Veyr::MacPlatform;

namespace {

// Drives the recording GPU directly, without the Metal backend, and reads back what it recorded. A
// test makes objects from device_, acts on them, and then asks MacStandIn for the command buffer
// or texture records. Failures are switched on through MacStandIn as well, and that state is
// shared by the whole process, so both SetUp and TearDown reset it. TearDown also checks that the
// number of live objects is back where it was before device_ was made.
class MacGpuStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MacStandIn::resetGpu();
        liveBefore_ = MacStandIn::liveGpuObjects();
        device_ = adoptMacObject(Gpu::makeDefaultDevice());
        ASSERT_TRUE(device_);
    }
    // The test's locals are already gone here, so device_ is the last reference the fixture has to
    // drop before the count is compared.
    void TearDown() override
    {
        device_.reset();
        MacStandIn::resetGpu();
        EXPECT_EQ(MacStandIn::liveGpuObjects(), liveBefore_);
    }

    // Makes a new library from the embedded bytes at each call, so a failure or removal set just
    // before applies to it. On failure the result is empty and error holds the reason.
    MacRef<GpuLibrary> library(MacRef<MacError>& error)
    {
        MacRef<MacBytes> bytes(Gpu::copyBytes(veyrMetalShaderLibrary, veyrMetalShaderLibraryLength));
        return adoptMacObject(device_->makeLibrary(bytes.get(), error));
    }

    long liveBefore_ = 0;
    MacRef<GpuDevice> device_;
};

TEST_F(MacGpuStandInTest, EmbeddedLibraryNamesTheTwelveFunctionsAndFailuresAreInjectable)
{
    // Guards the comparison below, which reads four bytes.
    ASSERT_GE(veyrMetalShaderLibraryLength, 4u);
    EXPECT_EQ(std::memcmp(veyrMetalShaderLibrary, "MTLB", 4), 0);

    MacRef<MacError> error;
    auto lib = library(error);
    ASSERT_TRUE(lib);
    EXPECT_FALSE(error);
    for (const char* name : {"chromaticAberrationVert", "chromaticAberrationFrag", "skyboxVert", "skyboxFrag",
                             "pureTextureVert", "pureTextureFrag", "pureColorVert", "pureColorFrag",
                             "colorTextureVert", "colorTextureFrag", "textVert", "textFrag"}) {
        MacRef<GpuFunction> function(lib->makeFunction(name));
        ASSERT_TRUE(function) << name;
        EXPECT_EQ(function->name(), name);
    }
    EXPECT_EQ(lib->makeFunction("noSuchFunction"), nullptr);

    // Taking a function away does not stop the library from being made; the lack shows when the
    // function is looked up and null comes back.
    MacStandIn::removeLibraryFunction("textFrag");
    auto lacking = library(error);
    ASSERT_TRUE(lacking);
    EXPECT_EQ(lacking->makeFunction("textFrag"), nullptr);

    MacStandIn::failNextLibrary("bad bytes");
    EXPECT_FALSE(library(error));
    EXPECT_EQ(errorStr(error.get()), "bad bytes");

    // With its terminator the array is four bytes long, as long as the "MTLB" tag checked above,
    // so it differs from that tag in content and not in length.
    const unsigned char notALibrary[] = "ELF";
    MacRef<MacBytes> bytes(Gpu::copyBytes(notALibrary, sizeof notALibrary));
    MacRef<MacError> refused;
    EXPECT_EQ(device_->makeLibrary(bytes.get(), refused), nullptr);
    EXPECT_TRUE(refused);
}

TEST_F(MacGpuStandInTest, EncoderCallsAreRecordedInOrderAndWaitersReturnOnlyOnCompletion)
{
    MacRef<GpuCommandQueue> queue(device_->makeCommandQueue());
    MacRef<GpuTexture> target(
        device_->makeTexture(describeFlatTexture(GpuPixelFormat::BGRA8Unorm, 64, 32, false)));
    const uint32_t indices[] = {0, 1, 2};
    MacRef<GpuBuffer> indexBuffer(device_->makeBuffer(indices, sizeof indices, 0));
    // Set before the commit, so that the buffer cannot complete before the waiter has been
    // observed.
    MacStandIn::holdCompletion(true);

    MacRef<GpuCommandBuffer> buffer(queue->makeCommandBuffer());
    GpuPassDescription pass;
    pass.colorTexture = target.get();
    pass.colorLoad = GpuLoadAction::Clear;
    {
        // The inner scope releases the encoder after endEncoding and before the commit.
        MacRef<GpuRenderEncoder> encoder(buffer->makeRenderEncoder(pass));
        encoder->setCullMode(GpuCullMode::Back);
        const float uniform[2] = {1, 2};
        encoder->setVertexBytes(uniform, sizeof uniform, 1);
        encoder->drawIndexed(GpuPrimitive::Triangle, 3, GpuIndexType::UInt32, indexBuffer.get(), 0, 1);
        encoder->endEncoding();
    }
    // The encoder keeps what it was handed until it is gone.
    indexBuffer.reset();
    target.reset();
    buffer->commit();

    std::atomic<bool> returned{false};
    // The thread uses buffer and returned by reference, so it has to be joined before they go out
    // of scope. No fatal assertion may stand between here and the join, as leaving with a joinable
    // thread ends the process.
    std::thread waiter([&] {
        buffer->waitUntilCompleted();
        returned = true;
    });
    // Gives the waiter time to return wrongly. If the thread is slow to start, returned is still
    // false, so a busy machine cannot make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    MacStandIn::completeCommandBuffers();
    waiter.join();
    EXPECT_TRUE(returned);

    const auto records = MacStandIn::commandBuffers();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_TRUE(record.committed);
    EXPECT_TRUE(record.completed);
    EXPECT_EQ(record.waits, 1u);
    EXPECT_EQ(record.pass.colorLoad, GpuLoadAction::Clear);
    // endEncoding counts as a call, which makes four with the cull mode, the vertex bytes and the
    // draw. Enum arguments are recorded as numbers: Back as 2 and UInt32 as 1. The two floats of
    // the uniform make 8 bytes.
    ASSERT_EQ(record.calls.size(), 4u);
    EXPECT_EQ(record.calls[0].op, MacStandIn::EncoderOp::SetCullMode);
    EXPECT_EQ(record.calls[0].value, 2u);
    EXPECT_EQ(record.calls[1].op, MacStandIn::EncoderOp::SetVertexBytes);
    EXPECT_EQ(record.calls[1].index, 1u);
    EXPECT_EQ(record.calls[1].bytes.size(), 8u);
    EXPECT_EQ(record.calls[2].op, MacStandIn::EncoderOp::DrawIndexed);
    EXPECT_EQ(record.calls[2].count, 3u);
    EXPECT_EQ(record.calls[2].indexType, 1u);
    EXPECT_EQ(record.calls[3].op, MacStandIn::EncoderOp::EndEncoding);
}

TEST_F(MacGpuStandInTest, TexturesKeepTheirDescriptionSurfaceAndReplacedBytes)
{
    MacRef<MacSurface> surface(SurfaceStore::create({16, 8, 4, true}));
    ASSERT_TRUE(surface);
    MacRef<GpuTexture> onSurface(
        device_->makeTexture(describeFlatTexture(GpuPixelFormat::BGRA8Unorm, 16, 8, false), surface.get(), 0));
    ASSERT_TRUE(onSurface);
    EXPECT_EQ(MacStandIn::textureRecord(onSurface.get()).surfaceId, surface->surfaceId());

    MacRef<GpuTexture> cube(device_->makeTexture(describeCubeTexture(GpuPixelFormat::R8Unorm, 2, false)));
    const uint8_t face[4] = {1, 2, 3, 4};
    // Writes the whole 2 x 2 face at level 0, slice 5, the last of a cube's six faces. One byte
    // per pixel gives 2 bytes a row and 4 for the image, which is all of face.
    cube->replaceRegion({0, 0, 0, 2, 2, 1}, 0, 5, face, 2, 4);
    const auto record = MacStandIn::textureRecord(cube.get());
    EXPECT_EQ(record.description.kind, GpuTextureKind::Cube);
    ASSERT_EQ(record.replacements.size(), 1u);
    EXPECT_EQ(record.replacements[0].slice, 5u);
    EXPECT_EQ(record.replacements[0].bytes, std::vector<uint8_t>(face, face + 4));

    MacStandIn::refuseNext(MacStandIn::GpuMake::Texture);
    EXPECT_EQ(device_->makeTexture(describeFlatTexture(GpuPixelFormat::R8Unorm, 1, 1, false)), nullptr);
    // Affects later requests for a device; device_ from SetUp is still held. A following test in
    // the same process needs resetGpu to undo this, or its SetUp would stop at the device check.
    MacStandIn::setDefaultDevicePresent(false);
    EXPECT_EQ(Gpu::makeDefaultDevice(), nullptr);
}

} // namespace
