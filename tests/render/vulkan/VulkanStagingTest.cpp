// ctest-labels: vulkan
// Chunked staging uploads on lavapipe. An empty chunk would be a zero-sized copy, which the
// validation layer reports, so a clean teardown also shows there is none.
#include "render/MeshTypes.h"
#include "render/vulkan/VulkanStaging.h"
#include "support/VulkanFixture.h"

using namespace Veyr;

namespace {

// Uploads of different lengths go through a VulkanStagingBuffer of fixed capacity, and the tests
// read the destination buffer to see which bytes changed. Destinations start out filled with 0xEE,
// so bytes past the end of an upload show whether too much was copied. The queue, command buffer
// and fence belong to the base fixture and are lent to upload(); the fence's state afterwards
// tells whether anything was submitted.
class VulkanStagingTest : public VeyrTest::VulkanCommandFixture {
protected:
    // Small, so that a few hundred bytes already need several chunks.
    static constexpr uint64_t kCapacity = 256;

    // A destination the test can read, filled with a marker that shows bytes left untouched.
    HostBuffer destination(uint64_t size)
    {
        HostBuffer dst = hostBuffer(size, vk::BufferUsageFlagBits::eTransferDst);
        std::fill(dst.data, dst.data + size, uint8_t(0xEE));
        return dst;
    }

};

TEST_F(VulkanStagingTest, ZeroBytesSubmitNothingAndLeaveTheFence)
{
    VulkanStagingBuffer staging(physicalDevice, device, kCapacity);
    HostBuffer dst = destination(16);
    staging.upload(queue, commandBuffer.get(), fence.get(), nullptr, 0, dst.buffer.get());
    // The fence starts unsignalled, so eNotReady shows that no submission signalled it.
    EXPECT_EQ(vk::Result::eNotReady, device.getFenceStatus(fence.get()));
    EXPECT_EQ(0xEE, dst.data[0]);
}

TEST_F(VulkanStagingTest, ChunksLandAtTheirOffsets)
{
    VulkanStagingBuffer staging(physicalDevice, device, kCapacity);
    EXPECT_NE(nullptr, staging.getPtr());
    // With a capacity of 256 these are 255, 256, 512 and 640 bytes: just under one chunk, exactly
    // one, exactly two, and two with a rest of 128.
    for (uint64_t count : {kCapacity - 1, kCapacity, 2 * kCapacity, 2 * kCapacity + kCapacity / 2}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> source(count);
        for (size_t i = 0; i < count; ++i)
            source[i] = uint8_t(i * 13 + count);
        // Eight bytes longer than the upload, to catch a copy that runs past its end.
        HostBuffer dst = destination(count + 8);
        staging.upload(queue, commandBuffer.get(), fence.get(), source.data(), count, dst.buffer.get());
        // Already signalled when upload() returns, so dst can be read at once. The next round
        // passes the same fence again without a reset here.
        EXPECT_EQ(vk::Result::eSuccess, device.getFenceStatus(fence.get()));
        EXPECT_EQ(source, std::vector<uint8_t>(dst.data, dst.data + count));
        EXPECT_EQ(std::vector<uint8_t>(8, 0xEE), std::vector<uint8_t>(dst.data + count, dst.data + count + 8));
    }
}

TEST_F(VulkanStagingTest, VectorFormsSendElementCountTimesElementSize)
{
    VulkanStagingBuffer staging(physicalDevice, device, 8192);
    std::vector<Vertex> vertices(3);
    for (size_t i = 0; i < vertices.size(); ++i)
        vertices[i].pos.x = float(i + 1);
    HostBuffer vertexDst = destination(128);
    staging.upload(queue, commandBuffer.get(), fence.get(), vertices, vertexDst.buffer.get());
    // Three vertices are expected to take 120 bytes, 40 each, so byte 120 must still hold the
    // marker.
    EXPECT_EQ(0, std::memcmp(vertices.data(), vertexDst.data, 120));
    EXPECT_EQ(0xEE, vertexDst.data[120]);

    const std::vector<int> indices{0, 1, 2, 2, 1, 3};
    HostBuffer indexDst = destination(32);
    staging.upload(queue, commandBuffer.get(), fence.get(), indices, indexDst.buffer.get());
    // Six 4-byte indices make 24 bytes; byte 24 is the first one that must stay untouched.
    EXPECT_EQ(0, std::memcmp(indices.data(), indexDst.data, 24));
    EXPECT_EQ(0xEE, indexDst.data[24]);
}

TEST_F(VulkanStagingTest, UploadTextureDataWritesTheMemory)
{
    VulkanDeviceMappedBuffer buffer = Vulkan::createStagingBuffer(physicalDevice, device, 64);
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(255 - i);
    Vulkan::uploadTextureData(device, buffer.deviceMemory(), bytes.size(), bytes.data());
    // Mapping again succeeds only because the write unmapped.
    auto* mapped = static_cast<uint8_t*>(device.mapMemory(buffer.deviceMemory(), 0, 64));
    EXPECT_EQ(bytes, std::vector<uint8_t>(mapped, mapped + 64));
    device.unmapMemory(buffer.deviceMemory());
}

} // namespace
