// ctest-labels: vulkan
// Vulkan textures on a borrowed backend over the fixture's device: loads and their uploads,
// the refusals, exports and imports, records and the wrap cache.
#include "render/TextureRef.h"
#include "render/vulkan/VulkanTexture.h"
#include "support/OpenDescriptors.h"
#include "support/Thrown.h"
#include "support/VulkanBackendFixture.h"
#include "support/VulkanExtensionPointers.h"

#include <fcntl.h>
#include <unistd.h>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// The tests load VulkanTexture objects from synthetic images, export and import them as file
// descriptors, and wrap images that the application owns. A load picks the format and layer layout
// from its source, sizes the staging buffer to match and reuses the storage of the load before
// when the shape is the same. Refusals are compared by their full text, and the checks after them
// cover validity, leaked descriptors or the next load. Wrappers are found again through a cache of
// weak pointers, so they live only as long as a caller holds them.
class VulkanTextureTest : public VeyrTest::VulkanBackendFixture {
protected:
    void SetUp() override
    {
        VulkanBackendFixture::SetUp();
        // After a fatal failure in the base set-up there may be no backend or log to use.
        if (HasFatalFailure())
            return;
        log->clear();
    }

    // A texture without storage: it is not valid and has no address until its first load.
    std::shared_ptr<VulkanTexture> empty()
    {
        // The cast is unchecked and relies on this backend making Vulkan textures.
        return std::static_pointer_cast<VulkanTexture>(backend->createTexture());
    }

    // An image filled with a running byte pattern that is shifted by 31 for each layer: the first
    // byte is 0 in layer 0, 31 in layer 1 and 155 in layer 5.
    static Image image(ImageFormat format, uint64_t width, uint64_t height, uint64_t layers = 1)
    {
        Image out;
        out.allocate(format, {width, height}, layers, 1);
        for (uint64_t layer = 0; layer < layers; ++layer) {
            uint8_t* data = out.getData(layer, 0);
            for (uint64_t i = 0; i < out.bytesPerLayer(0); ++i)
                data[i] = uint8_t(i * 5 + layer * 31);
        }
        return out;
    }

};

// The texels themselves are checked by drawing them (the images are not transfer sources);
// the format shows in the staging size and in the refusal of a six-layer RGBA image below.
TEST_F(VulkanTextureTest, LoadsChooseFormatShapeAndStagingSize)
{
    struct Case {
        const char* name;
        ImageFormat format;
        uint64_t width, height, layers;
        uint64_t stagingBytes;
    };
    // Gray keeps one byte per texel: 640 * 480 = 307200. RGB grows from three bytes to four: 16 *
    // 8 * 4 = 512. BC1 takes 8 bytes per 4x4 block, so a 512x512 face has 128 * 128 * 8 = 131072
    // bytes and six faces have 786432.
    const Case cases[] = {
        {"gray 640x480", ImageFormat::Gray8, 640, 480, 1, 307200},
        {"rgba 1024x1024, converted", ImageFormat::RGBA32, 1024, 1024, 1, 4194304},
        {"rgb converted", ImageFormat::RGB24, 16, 8, 1, 16 * 8 * 4},
        {"bc1 cube 512", ImageFormat::DXT1, 512, 512, 6, 786432},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto texture = empty();
        EXPECT_FALSE(texture->isValid());
        EXPECT_FALSE(texture->textureAddress());
        const Image source = image(c.format, c.width, c.height, c.layers);
        texture->load(source);
        EXPECT_TRUE(texture->isValid());
        EXPECT_EQ(texture->size(), glm::ivec2(int(c.width), int(c.height)));
        EXPECT_EQ(texture->stagingSize(), c.stagingBytes);
    }
}

TEST_F(VulkanTextureTest, RefusedShapesAndFormats)
{
    struct Case {
        const char* name;
        ImageFormat format;
        uint64_t width, height, layers;
        std::string error;
    };
    // The first two rows fail on the shape alone. The last two pass those checks and are refused
    // by the layout transition, which pairs four-byte colour with one layer and BC1 with six. The
    // RGBA row is reported as B8G8R8A8Unorm because such a source is converted before the upload.
    const Case cases[] = {
        {"six non-square", ImageFormat::BGRA32, 256, 128, 6, "Unable to load texture: Cube maps must be square"},
        {"three layers", ImageFormat::BGRA32, 16, 16, 3,
         "Unable to load texture: Invalid number of layers for a texture 3"},
        {"six-layer rgba cube", ImageFormat::RGBA32, 16, 16, 6,
         "Unable to load texture: VulkanBackend: transition to transfer: B8G8R8A8Unorm"},
        {"one-layer dxt1", ImageFormat::DXT1, 16, 16, 1,
         "Unable to load texture: VulkanBackend: transition to transfer: Bc1RgbaUnormBlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto texture = empty();
        EXPECT_EQ(thrownText([&] { texture->load(image(c.format, c.width, c.height, c.layers)); }), c.error);
        // Looks at the three-layer row only: a wrong layer count must be refused before an image
        // is made.
        EXPECT_FALSE(texture->vulkanTextureResources().image && c.layers == 3);
    }
    // Pins a refused pair found while recording, after the slot's fence was reset: the next
    // hand-out of that slot waited forever. More loads than there are slots succeed.
    auto texture = empty();
    for (int i = 0; i < 5; ++i)
        texture->load(image(ImageFormat::BGRA32, 8, 8));
    EXPECT_TRUE(texture->isValid());
}

TEST_F(VulkanTextureTest, ReloadKeepsStorageOfTheSameShapeAndReplacesAGrownOne)
{
    auto texture = empty();
    texture->load(image(ImageFormat::BGRA32, 32, 32));
    // Taken by value, so the handles of the first load can still be compared after the second.
    const auto first = texture->vulkanTextureResources();
    const vk::Buffer staging = texture->stagingBuffer();
    texture->load(image(ImageFormat::BGRA32, 32, 32));
    EXPECT_EQ(texture->vulkanTextureResources().image, first.image);
    EXPECT_EQ(texture->vulkanTextureResources().imageView, first.imageView);
    EXPECT_EQ(texture->stagingBuffer(), staging);
    texture->load(image(ImageFormat::BGRA32, 64, 64));
    // The new handles are not compared with the old ones, since a driver may give a new object the
    // value of a destroyed one. The sizes tell the change: staging grows from 4096 to 16384 bytes.
    EXPECT_EQ(texture->size(), glm::ivec2(64, 64));
    EXPECT_EQ(texture->stagingSize(), 64u * 64 * 4);
    EXPECT_TRUE(texture->isValid());
}

// Pins a failed image set-up that left the texture valid, naming its released image (or a
// view of it).
TEST_F(VulkanTextureTest, FailedImageSetUpLeavesTheTextureInvalid)
{
    // The texture starts out valid, so the checks at the end show that the failure cleared its
    // state and not merely that nothing was ever set.
    auto texture = VulkanTexture::createExportableTexture(backend, {8, 8}, SharedTextureAccess::ReadWrite);
    ASSERT_TRUE(texture->isValid());
    EXPECT_EQ(thrownText([&] {
                  texture->setupTextureImage({8, 8}, 1, vk::Format::eR8G8B8A8Srgb, vk::ImageUsageFlagBits::eSampled);
              }),
              "VulkanBackend: Unsupported VkFormat (only 32bit color (RGBA), 24bit color (RGB), 8bit grayscale, and "
              "BC1 (cubemap) are supported): R8G8B8A8Srgb");
    EXPECT_FALSE(texture->isValid());
    EXPECT_FALSE(texture->textureAddress());
}

TEST_F(VulkanTextureTest, PixelDepthBits)
{
    // Bits per texel, not bytes. A BC1 block packs 16 texels into 64 bits, which gives 4.
    const std::pair<vk::Format, uint32_t> accepted[] = {
        {vk::Format::eR8Unorm, 8},        {vk::Format::eR8G8B8Unorm, 24},       {vk::Format::eB8G8R8Unorm, 24},
        {vk::Format::eR8G8B8A8Unorm, 32}, {vk::Format::eB8G8R8A8Unorm, 32},     {vk::Format::eBc1RgbaUnormBlock, 4}};
    for (const auto& [format, bits] : accepted)
        EXPECT_EQ(pixelDepthBits(format), bits);
    const std::string unsupported = "Unsupported VkFormat (only 32bit color (RGBA), 24bit color (RGB), 8bit "
                                    "grayscale, and BC1 (cubemap) are supported): ";
    EXPECT_EQ(thrownText([] { pixelDepthBits(vk::Format::eR8G8B8A8Srgb); }), unsupported + "R8G8B8A8Srgb");
    // A value that names no format is printed as plain "invalid", without its number.
    EXPECT_EQ(thrownText([] { pixelDepthBits(vk::Format(0x7777)); }), unsupported + "invalid");
}

TEST_F(VulkanTextureTest, ExportableTextureRecordExportAndImport)
{
    auto texture = VulkanTexture::createExportableTexture(backend, {64, 32}, SharedTextureAccess::ReadWrite);
    ASSERT_TRUE(texture->isValid());
    auto ref = texture->textureAddress();
    ASSERT_TRUE(ref);
    // The header is only part of the record. The cast gives meaningful fields for a Vulkan record
    // alone, which the graphicsAPI check right below confirms.
    const auto& record = reinterpret_cast<const Veyr_VulkanTexture&>(*ref->compositorTexture());
    EXPECT_EQ(record.header.graphicsAPI, Veyr_GraphicsAPI_Vulkan);
    const Veyr_VulkanContext expected = backend->context();
    // Compares the whole context byte for byte, so a field added to it later is covered as well.
    EXPECT_EQ(0, std::memcmp(&record.context, &expected, sizeof(Veyr_VulkanContext)));
    const auto r = texture->vulkanTextureResources();
    EXPECT_EQ(record.image, reinterpret_cast<uint64_t>(static_cast<VkImage>(r.image)));
    EXPECT_EQ(record.imageView, reinterpret_cast<uint64_t>(static_cast<VkImageView>(r.imageView)));
    EXPECT_EQ(record.deviceMemory, reinterpret_cast<uint64_t>(static_cast<VkDeviceMemory>(r.deviceMemory)));
    EXPECT_EQ(record.width, 64u);
    EXPECT_EQ(record.height, 32u);
    ref.reset();

    // Cleared so that the six messages counted below come from the two exports alone.
    log->clear();
    FileDescriptor a = texture->exportTexture();
    FileDescriptor b = texture->exportTexture();
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(log->messages().size(), 6u);
    EXPECT_TRUE(log->contains(LogLevel::Debug, "Fd (exporter): " + std::to_string(a.get())));

    // The import takes over the descriptor a. It is told the exporter's allocation size, because
    // memory may be larger than the texels need and the extent does not tell how large.
    auto imported = VulkanTexture::createImportedTexture(backend, std::move(a), {64, 32}, SharedTextureAccess::Read,
                                                         texture->getDeviceMemorySize());
    EXPECT_TRUE(imported->isValid());
    EXPECT_EQ(imported->getDeviceMemorySize(), texture->getDeviceMemorySize());

    // Keeps the bare number without owning it, so it can be probed after b has been moved away.
    const int raw = b.get();
    EXPECT_EQ(thrownText([&] {
                  VulkanTexture::createImportedTexture(backend, std::move(b), {64, 32}, SharedTextureAccess::None,
                                                       texture->getDeviceMemorySize());
              }),
              "VulkanTexture: cannot import texture with sharing mode: SharedTextureAccess::None");
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the refused descriptor is closed";
}

TEST_F(VulkanTextureTest, RecordText)
{
    // Each handle gets a different value, so two swapped fields would show in the text. The null
    // presentation queue is printed as 0 without a prefix.
    Veyr_VulkanTexture r{};
    r.context.instance = 0x10;
    r.context.physicalDevice = 0x20;
    r.context.device = 0x30;
    r.context.graphicsQueue = 0x40;
    r.context.transferQueue = 0x50;
    r.context.presentationQueue = 0;
    r.deviceMemory = 0x60;
    r.image = 0x70;
    r.imageView = 0x80;
    r.width = 3;
    r.height = 4;
    EXPECT_EQ(to_string(r), "VulkanContext: instance: 0x10, physicalDevice: 0x20, device: 0x30, graphicsQueue: "
                            "0x40, transferQueue: 0x50, presentationQueue: 0; VulkanTextureResources: deviceMemory: "
                            "0x60, image: 0x70, imageView: 0x80; width: 3, height: 4");
}

TEST_F(VulkanTextureTest, WrapCache)
{
    AppTexture app = appTexture(8, 8);
    // Shares all handles with the application's record and differs in width alone, so the cache
    // must compare more than the image handle.
    Veyr_VulkanTexture other = app.record;
    other.width = 4;

    auto first = backend->createTextureFromPointer(app.record.header);
    EXPECT_EQ(backend->createTextureFromPointer(app.record.header), first);
    auto second = backend->createTextureFromPointer(other.header);
    EXPECT_NE(second, first);

    // Expired entries are pruned during the walk that passes them.
    VulkanTexture::Cache cache;
    auto kept = VulkanTexture::createTextureFromContext(backend, app.record.header, &cache);
    VulkanTexture::createTextureFromContext(backend, other.header, &cache); // expires at once
    // The expired entry still counts, because nothing has walked the cache since its wrapper died.
    ASSERT_EQ(cache.size(), 2u);
    Veyr_VulkanTexture third = app.record;
    third.height = 2;
    // The walk passes the live entry, which does not match, and removes the expired one before the
    // new wrapper is added: 2 - 1 + 1 = 2, with kept still in front.
    auto made = VulkanTexture::createTextureFromContext(backend, third.header, &cache);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0].lock(), kept);
    EXPECT_EQ(cache[1].lock(), made);

    // No cache: a new wrapper every time.
    EXPECT_NE(VulkanTexture::createTextureFromContext(backend, app.record.header, nullptr),
              VulkanTexture::createTextureFromContext(backend, app.record.header, nullptr));

    // An expired entry shows whether the walk ran: the cast is checked before it.
    cache.push_back(std::weak_ptr<VulkanTexture>());
    Veyr_CompositorTexture gl{Veyr_GraphicsAPI_OpenGL};
    EXPECT_NE(thrownText([&] { VulkanTexture::createTextureFromContext(backend, gl, &cache); }), "");
    // Two live entries and the expired one. Had the walk run, the expired entry would be gone and
    // the size would be 2.
    EXPECT_EQ(cache.size(), 3u);

    // Destroying the wrappers destroys nothing of the application's.
    first.reset();
    second.reset();
    kept.reset();
    made.reset();
    cache.clear();
    // The application's image must still exist with its texels intact: 8 * 8 * 4 = 256 bytes are
    // read and one of them is compared.
    EXPECT_EQ(readImage(app.image.get(), vk::ImageLayout::eShaderReadOnlyOptimal, 8, 8, 1, 256)[9], pattern(9));
}

} // namespace
