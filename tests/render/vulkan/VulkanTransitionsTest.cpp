// ctest-labels: vulkan
// The barrier rows of a texture upload, the shapes both transitions refuse, and the texture
// copy and acquire on lavapipe.
#include "render/vulkan/VulkanDeviceMapped.h"
#include "render/vulkan/VulkanStaging.h"
#include "render/vulkan/VulkanTransitions.h"
#include "support/Thrown.h"
#include "support/VulkanFixture.h"

using namespace Veyr;
using namespace Veyr::Vulkan;
using VeyrTest::thrownText;
using AccessBit = vk::AccessFlagBits;
using PipeStage = vk::PipelineStageFlagBits;
using ImageLayout = vk::ImageLayout;

namespace {

// Barriers are tested on two levels. layoutBarrier() is computed without a device, so its fields
// and refusals are compared directly; the functions that record and submit run on a real queue,
// and the image is read back. An upload moves the image from undefined to transfer destination,
// copies into it and moves it on to shader read-only, either in one call or as a copy and an
// acquire joined by a semaphore. After a refusal the fence must be unsignalled and the command
// buffer free to begin again.
constexpr uint32_t kIgnored = VK_QUEUE_FAMILY_IGNORED;

TEST(VulkanLayoutBarrierTest, RowsOfTheUploadTable)
{
    // Made-up handle: it is only carried into the barrier and compared, and no Vulkan call ever
    // uses it.
    const vk::Image image(reinterpret_cast<VkImage>(0x1234));
    struct Row {
        const char* name;
        LayoutTransition transition;
        // The queue families passed in. The barrier's expected ones are srcFamily and dstFamily
        // below, which are the ignored value when no ownership changes hands.
        uint32_t src, dst;
        VulkanResourceOwnershipOp op;
        ImageLayout oldLayout, newLayout;
        vk::AccessFlags srcAccess, dstAccess;
        uint32_t srcFamily, dstFamily;
        vk::PipelineStageFlags srcStage, dstStage;
    };
    const vk::AccessFlags none;
    // T names no families even for 0 and 1 with Release, as undefined contents need no hand-over.
    // With equal families (2, 2) the three S1 rows expect the same barrier whatever the operation.
    // S2 and S3 are the two halves of one hand-over: both name families 1 and 0 and the same
    // layouts, as Vulkan requires, but the release has no destination access and the acquire has
    // no source access.
    const Row rows[] = {
        {"T", LayoutTransition::ToTransfer, 0, 1, VulkanResourceOwnershipOp::Release, ImageLayout::eUndefined,
         ImageLayout::eTransferDstOptimal, none, AccessBit::eTransferWrite, kIgnored, kIgnored, PipeStage::eTopOfPipe,
         PipeStage::eTransfer},
        {"S1 None", LayoutTransition::ToShaderReadOnly, 2, 2, VulkanResourceOwnershipOp::None,
         ImageLayout::eTransferDstOptimal, ImageLayout::eShaderReadOnlyOptimal, AccessBit::eTransferWrite, AccessBit::eShaderRead,
         kIgnored, kIgnored, PipeStage::eTransfer, PipeStage::eFragmentShader},
        {"S1 Release", LayoutTransition::ToShaderReadOnly, 2, 2, VulkanResourceOwnershipOp::Release,
         ImageLayout::eTransferDstOptimal, ImageLayout::eShaderReadOnlyOptimal, AccessBit::eTransferWrite, AccessBit::eShaderRead,
         kIgnored, kIgnored, PipeStage::eTransfer, PipeStage::eFragmentShader},
        {"S1 Acquire", LayoutTransition::ToShaderReadOnly, 2, 2, VulkanResourceOwnershipOp::Acquire,
         ImageLayout::eTransferDstOptimal, ImageLayout::eShaderReadOnlyOptimal, AccessBit::eTransferWrite, AccessBit::eShaderRead,
         kIgnored, kIgnored, PipeStage::eTransfer, PipeStage::eFragmentShader},
        {"S2", LayoutTransition::ToShaderReadOnly, 1, 0, VulkanResourceOwnershipOp::Release,
         ImageLayout::eTransferDstOptimal, ImageLayout::eShaderReadOnlyOptimal, AccessBit::eTransferWrite, none, 1, 0,
         PipeStage::eTransfer, PipeStage::eTransfer},
        {"S3", LayoutTransition::ToShaderReadOnly, 1, 0, VulkanResourceOwnershipOp::Acquire,
         ImageLayout::eTransferDstOptimal, ImageLayout::eShaderReadOnlyOptimal, none, AccessBit::eShaderRead, 1, 0,
         PipeStage::eTransfer, PipeStage::eFragmentShader},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row runs with four accepted shapes; of the expected fields, only the layer count
        // depends on the shape.
        for (auto [format, layers] : {std::pair{vk::Format::eR8G8B8A8Unorm, 1u}, {vk::Format::eB8G8R8A8Unorm, 1u},
                                      {vk::Format::eR8Unorm, 1u}, {vk::Format::eBc1RgbaUnormBlock, 6u}}) {
            const LayoutBarrier b = layoutBarrier(r.transition, image, format, layers, r.src, r.dst, r.op);
            EXPECT_EQ(r.oldLayout, b.barrier.oldLayout);
            EXPECT_EQ(r.newLayout, b.barrier.newLayout);
            EXPECT_EQ(r.srcAccess, b.barrier.srcAccessMask);
            EXPECT_EQ(r.dstAccess, b.barrier.dstAccessMask);
            EXPECT_EQ(r.srcFamily, b.barrier.srcQueueFamilyIndex);
            EXPECT_EQ(r.dstFamily, b.barrier.dstQueueFamilyIndex);
            EXPECT_EQ(r.srcStage, b.srcStage);
            EXPECT_EQ(r.dstStage, b.dstStage);
            EXPECT_EQ(image, b.barrier.image);
            EXPECT_EQ(nullptr, b.barrier.pNext);
            // One mip level and all layers, so a single barrier covers the six faces of a BC1
            // cube.
            EXPECT_EQ(vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, layers),
                      b.barrier.subresourceRange);
        }
    }
}

// A shape is the format and the layer count together: RGBA is refused with six layers and BC1 with
// one, while R8G8B8 is refused with either. Both transitions refuse the same shapes, and only the
// text in front of the format differs.
TEST(VulkanLayoutBarrierTest, RefusedShapesNameTheFormat)
{
    struct Case {
        vk::Format format;
        uint32_t layers;
        const char* name;
    } cases[] = {
        {vk::Format::eR8G8B8A8Unorm, 6, "R8G8B8A8Unorm"},
        {vk::Format::eBc1RgbaUnormBlock, 1, "Bc1RgbaUnormBlock"},
        {vk::Format::eR8G8B8Unorm, 1, "R8G8B8Unorm"},
        {vk::Format::eR8G8B8Unorm, 6, "R8G8B8Unorm"},
        {vk::Format::eR8Unorm, 0, "R8Unorm"},
        // Vulkan-Hpp writes "invalid ( 0x74d )" here; the text must not carry the number.
        {static_cast<vk::Format>(0x74d), 1, "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string("transition to transfer: ") + c.name, thrownText([&] {
                      // An empty image handle will do, since the call throws and nothing reaches a
                      // device.
                      layoutBarrier(LayoutTransition::ToTransfer, {}, c.format, c.layers);
                  }));
        EXPECT_EQ(std::string("transition to shaderRO: ") + c.name, thrownText([&] {
                      // Families 0 and 1 differ, so this refusal is checked for a real ownership
                      // release and not only for the equal-family case.
                      layoutBarrier(LayoutTransition::ToShaderReadOnly, {}, c.format, c.layers, 0, 1,
                                    VulkanResourceOwnershipOp::Release);
                  }));
    }
}

class VulkanTransitionsTest : public VeyrTest::VulkanCommandFixture {
protected:
    // A staging buffer filled with a pattern, and a texture image of the shape.
    struct Upload {
        VulkanDeviceMappedBuffer staging;
        // Declared before the image, so destruction in reverse order releases the image first and
        // the memory bound to it afterwards.
        UniqueDeviceMemory memory;
        UniqueImage image;
        // The pattern written to the staging buffer, kept for comparison with the read-back.
        std::vector<uint8_t> bytes;
    };
    // Prepares both ends of an upload but records nothing: only the staging buffer has contents,
    // and the test itself must move the image through its layouts. The bytes argument has to cover
    // all layers together.
    Upload upload(vk::Format format, uint32_t width, uint32_t height, uint32_t layers, size_t bytes)
    {
        Upload out;
        out.bytes.resize(bytes);
        for (size_t i = 0; i < bytes; ++i)
            out.bytes[i] = uint8_t(i * 31 + 5);
        out.staging = createStagingBuffer(physicalDevice, device, bytes);
        uploadTextureData(device, out.staging.deviceMemory(), bytes, out.bytes.data());
        // The image also gets eTransferSrc, which the upload does not need but reading the texels
        // back does.
        std::tie(out.memory, out.image) =
            createDeviceMappedImage2D(physicalDevice, device, {width, height}, layers, format,
                                      vk::ImageTiling::eOptimal,
                                      vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc |
                                          vk::ImageUsageFlagBits::eSampled,
                                      vk::MemoryPropertyFlagBits::eDeviceLocal, SharedTextureAccess::None)
                .toTuple();
        return out;
    }

};

TEST_F(VulkanTransitionsTest, TransferCopiesRgbaAndSixLayerBc1InOneRegion)
{
    // The byte count covers all layers: 8 * 4 * 4 = 128 for RGBA. An 8x8 BC1 face has four blocks,
    // or 32 bytes, so six faces make 192.
    struct Case {
        vk::Format format;
        uint32_t width, height, layers;
        size_t bytes;
    } cases[] = {
        {vk::Format::eR8G8B8A8Unorm, 8, 4, 1, 8 * 4 * 4},
        // BC1: 8 bytes per 4x4 block, the six faces back to back.
        {vk::Format::eBc1RgbaUnormBlock, 8, 8, 6, 6 * 4 * 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        Upload u = upload(c.format, c.width, c.height, c.layers, c.bytes);
        transferTextureData(u.staging.buffer(), 0, 0, queue, commandBuffer.get(), u.image.get(), int32_t(c.width),
                            int32_t(c.height), c.layers, c.format, {}, fence.get());
        // The transfer is submitted, not waited for, so the staging buffer and the image must stay
        // alive until the fence signals.
        ASSERT_EQ(vk::Result::eSuccess, device.waitForFences(fence.get(), VK_TRUE, UINT64_MAX));
        // The next case submits with the same fence, and Vulkan requires it to be unsignalled by
        // then.
        device.resetFences(fence.get());
        EXPECT_EQ(u.bytes, readImage(u.image.get(), ImageLayout::eShaderReadOnlyOptimal, c.width, c.height, c.layers,
                                     c.bytes));
    }
}

TEST_F(VulkanTransitionsTest, RefusedTransferSubmitsNothingAndLeavesTheBufferReusable)
{
    // Creating a six-layer RGBA image works; it is the transition that refuses this pair of format
    // and layers.
    Upload bad = upload(vk::Format::eR8G8B8A8Unorm, 4, 4, 6, 4 * 4 * 4 * 6);
    EXPECT_EQ("transition to transfer: R8G8B8A8Unorm", thrownText([&] {
                  transferTextureData(bad.staging.buffer(), 0, 0, queue, commandBuffer.get(), bad.image.get(), 4, 4,
                                      6, vk::Format::eR8G8B8A8Unorm, {}, fence.get());
              }));
    // Nothing was submitted with the fence, so the good transfer below can take it without a
    // reset.
    EXPECT_EQ(vk::Result::eNotReady, device.getFenceStatus(fence.get()));
    // Beginning a buffer still recording would be reported by the layer.
    Upload good = upload(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 4 * 4 * 4);
    transferTextureData(good.staging.buffer(), 0, 0, queue, commandBuffer.get(), good.image.get(), 4, 4, 1,
                        vk::Format::eR8G8B8A8Unorm, {}, fence.get());
    ASSERT_EQ(vk::Result::eSuccess, device.waitForFences(fence.get(), VK_TRUE, UINT64_MAX));
}

TEST_F(VulkanTransitionsTest, AcquireWithEqualFamiliesRecordsS1AndWaitsOnItsSemaphore)
{
    Upload u = upload(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 64);
    vk::UniqueSemaphore copied = device.createSemaphoreUnique({});
    // The copy half, recorded by hand: T and the copy, signalling the semaphore.
    vk::UniqueCommandBuffer copy = std::move(device.allocateCommandBuffersUnique(
        vk::CommandBufferAllocateInfo(pool.get(), vk::CommandBufferLevel::ePrimary, 1))[0]);
    copy->begin(vk::CommandBufferBeginInfo());
    // Only the first transition and the copy are recorded here. The move to shader read-only is
    // left to the acquire.
    transitionImageLayoutToTransfer(copy.get(), u.image.get(), vk::Format::eR8G8B8A8Unorm, 1);
    copyBufferToImage(copy.get(), u.staging.buffer(), 0, u.image.get(), 4, 4, 1);
    copy->end();
    // No fence is needed: the acquire waits for the semaphore, so its own fence also covers the
    // end of this copy.
    queue.submit(vk::SubmitInfo({}, {}, copy.get(), copied.get()));

    // Families 0 and 0 are equal, so this is the S1 barrier with no change of owner. The semaphore
    // wait is placed at the transfer stage, the source stage of that barrier, so the layout change
    // cannot start before the copy is done.
    acquireTextureDataOwnership(0, 0, queue, commandBuffer.get(), fence.get(), u.image.get(),
                                vk::Format::eR8G8B8A8Unorm, 1, copied.get(), PipeStage::eTransfer);
    ASSERT_EQ(vk::Result::eSuccess, device.waitForFences(fence.get(), VK_TRUE, UINT64_MAX));
    EXPECT_EQ(u.bytes, readImage(u.image.get(), ImageLayout::eShaderReadOnlyOptimal, 4, 4, 1, 64));
    // Had the acquire not waited, the semaphore would still be signalled, and signalling it
    // again is an error the layer reports.
    queue.submit(vk::SubmitInfo({}, {}, {}, copied.get()));
    const vk::PipelineStageFlags waitAll = PipeStage::eAllCommands;
    // Waiting here takes the signal back, which leaves the semaphore unsignalled before it is
    // destroyed.
    queue.submit(vk::SubmitInfo(copied.get(), waitAll, {}));
    // The last two submissions have no fence, so the device has to be idle before the semaphore
    // and the other objects are destroyed.
    device.waitIdle();
}

TEST_F(VulkanTransitionsTest, RefusedAcquireEndsItsBufferAndSubmitsNothing)
{
    Upload u = upload(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 64);
    // The image is RGBA, but the call names R8G8B8: the format passed in is what gets judged. The
    // throw comes after recording has begun, so the buffer must be ended on the way out.
    EXPECT_EQ("transition to shaderRO: R8G8B8Unorm", thrownText([&] {
                  acquireTextureDataOwnership(0, 0, queue, commandBuffer.get(), fence.get(), u.image.get(),
                                              vk::Format::eR8G8B8Unorm, 1, {}, PipeStage::eTransfer);
              }));
    EXPECT_EQ(vk::Result::eNotReady, device.getFenceStatus(fence.get()));
    // Beginning a buffer that is still recording is an error the layer reports, so this pair shows
    // that the refused acquire ended it.
    commandBuffer->begin(vk::CommandBufferBeginInfo());
    commandBuffer->end();
}

} // namespace
