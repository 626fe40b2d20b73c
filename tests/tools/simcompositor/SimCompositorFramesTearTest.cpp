// ctest-labels: vulkan threads
// The simulated compositor's captures against a client that paces itself on frame sync, as the
// library does: each captured eye image, and each PNG written from it, is one whole frame.
#include "tools/simcompositor/RawCompositorClient.h"

#include "SimBlockLayout.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"

#include "common/AppLifecycleManager.h"
#include "common/VeyrSyncSignal.h"
#include "render/RenderTextureId.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"
#include "support/VulkanFixture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

using namespace VeyrSim::Compositor;
using namespace std::chrono_literals;
namespace Layout = BlockLayout;

namespace {

// Large enough that a copy takes a good part of a frame on lavapipe.
constexpr uint32_t kTearW = 512;
constexpr uint32_t kTearH = 512;
const std::string guid = VeyrTest::testGuid(31);

std::array<uint8_t, 4> colourOf(int64_t frame, int eye)
{
    return {uint8_t(37 * frame), uint8_t(91 * frame + 13), uint8_t(eye == 0 ? 50 : 200), 255};
}

// Rows whose pixels are not all of the frame the record names, and the frames they show.
std::string tornRows(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int64_t frame, int eye)
{
    const std::array<uint8_t, 4> expected = colourOf(frame, eye);
    std::map<std::array<uint8_t, 4>, int> rowsByColour;
    bool whole = pixels.size() == size_t(width) * height * 4;
    for (uint32_t y = 0; whole && y < height; ++y) {
        std::array<uint8_t, 4> first;
        std::memcpy(first.data(), &pixels[size_t(y) * width * 4], 4);
        ++rowsByColour[first];
        for (uint32_t x = 0; x < width; ++x)
            if (std::memcmp(&pixels[(size_t(y) * width + x) * 4], first.data(), 4) != 0)
                whole = false;
    }
    if (whole && rowsByColour.size() == 1 && rowsByColour.begin()->first == expected)
        return {};
    std::string out = "frame " + std::to_string(frame) + (eye == 0 ? " left:" : " right:");
    for (const auto& [colour, rows] : rowsByColour)
        out += " " + std::to_string(rows) + " rows of (" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) +
               ")" + (colour == expected ? " (its own)" : "");
    return whole ? out : out + ", some rows mixed";
}

std::vector<uint8_t> readPng(const std::string& path, uint32_t& width, uint32_t& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    width = image.width;
    height = image.height;
    return pixels;
}

// The compositor's device under the validation layer. Only the environment carries it, and the
// driver keeps threads until the process ends: so it goes in before any test of the program.
class SimValidationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { VeyrTest::setEnv("VEYR_SIM_VULKAN_VALIDATION", "1"); }
};
::testing::Environment* const simValidation = ::testing::AddGlobalTestEnvironment(new SimValidationEnvironment);

class SimCompositorFramesTearTest : public VeyrTest::VulkanFixture {
protected:
    void SetUp() override
    {
        char dirTemplate[] = "/tmp/veyr-simtear-XXXXXX";
        dir = ::mkdtemp(dirTemplate);
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(dir + "/rt/");
        VulkanFixture::SetUp();
        if (HasFatalFailure())
            return;
        alm = std::make_unique<Veyr::AppLifecycleManager>(false);
        getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(device.getProcAddr("vkGetMemoryFdKHR"));
        ASSERT_TRUE(getMemoryFd);
    }

    void TearDown() override
    {
        if (compositor) {
            compositor->stop();
            for (const auto& e : compositor->vulkanErrors())
                ADD_FAILURE() << "the compositor's device: " << e;
            compositor.reset();
        }
        client.reset();
        block.reset();
        for (auto& buffer : textures)
            for (auto& eye : buffer)
                eye.reset();
        source = {};
        alm.reset();
        VulkanFixture::TearDown();
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(
            Veyr::Details::ConfigDefault<Veyr::ConfigKeys::renderTexturePortsDir>::defaultValue());
        std::filesystem::remove_all(dir);
    }

    struct Exported {
        vk::UniqueImage image;
        vk::UniqueDeviceMemory memory;
        Veyr::RenderTextureId id;
    };

    // A render texture as the library exports it: dedicated memory exportable as an opaque
    // descriptor, served by a RenderTextureId.
    std::unique_ptr<Exported> exportTexture()
    {
        auto out = std::make_unique<Exported>();
        vk::ExternalMemoryImageCreateInfo external(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
        vk::ImageCreateInfo info({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(kTearW, kTearH, 1), 1, 1,
                                 vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
                                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                     vk::ImageUsageFlagBits::eTransferSrc);
        info.pNext = &external;
        out->image = device.createImageUnique(info);
        const auto req = device.getImageMemoryRequirements(out->image.get());
        vk::ExportMemoryAllocateInfo exportInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
        vk::MemoryDedicatedAllocateInfo dedicated(out->image.get(), {}, &exportInfo);
        out->memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal), &dedicated));
        device.bindImageMemory(out->image.get(), out->memory.get(), 0);
        VkMemoryGetFdInfoKHR fdInfo{};
        fdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        fdInfo.memory = out->memory.get();
        fdInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        int fd = -1;
        EXPECT_EQ(VK_SUCCESS, getMemoryFd(device, &fdInfo, &fd));
        out->id = Veyr::RenderTextureId(*alm, Veyr::FileDescriptor(fd), req.size, glm::ivec2(int(kTearW), int(kTearH)));
        return out;
    }

    // Draws the frame: every texel in the frame's colour, the image left ready to be sampled.
    void draw(Exported& t, const std::array<uint8_t, 4>& colour)
    {
        if (!source.buffer)
            source = hostBuffer(size_t(kTearW) * kTearH * 4, vk::BufferUsageFlagBits::eTransferSrc);
        uint8_t* texels = source.data;
        for (size_t i = 0; i < size_t(kTearW) * kTearH; ++i)
            std::memcpy(texels + 4 * i, colour.data(), 4);
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        runNow([&](vk::CommandBuffer cb) {
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                               vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferWrite,
                                                      vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                      t.image.get(), range));
            cb.copyBufferToImage(source.buffer.get(), t.image.get(), vk::ImageLayout::eTransferDstOptimal,
                                 vk::BufferImageCopy(0, 0, 0,
                                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                     {}, vk::Extent3D(kTearW, kTearH, 1)));
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {},
                               {}, {},
                               vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                                                      vk::AccessFlagBits::eShaderRead,
                                                      vk::ImageLayout::eTransferDstOptimal,
                                                      vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, t.image.get(), range));
        });
    }

    // The eye record as submission writes it: frame number, then the texture's identifier.
    void writeEye(int eye, int buffer, const Exported& t, int64_t frame) const
    {
        uint8_t* r = block->data() + Layout::eyeRecord(eye, buffer);
        std::memcpy(r + Layout::EyeRecord::frameNumber, &frame, 8);
        const Veyr::RenderTextureIdSharedMem rt = t.id.toSharedMem();
        std::memcpy(r, &rt, sizeof rt);
    }

    // The client's flip, under the block's lock.
    void flip() const
    {
        ASSERT_EQ(0, ::pthread_mutex_lock(block->lock()));
        block->data()[Layout::bufferIndex] ^= 1;
        ::pthread_mutex_unlock(block->lock());
    }

    std::string dir;
    VeyrTest::LogCapture log;
    std::unique_ptr<Veyr::AppLifecycleManager> alm;
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;
    std::unique_ptr<SimCompositor> compositor;
    std::unique_ptr<VeyrTest::RawCompositorClient> client;
    std::unique_ptr<VeyrTest::MappedBlock> block;
    std::array<std::array<std::unique_ptr<Exported>, 2>, 2> textures; // [buffer][eye]
    HostBuffer source;
};

// The compositor used to go on posting frame sync while it copied a published buffer, so a
// paced client drew its next frames into that buffer under the copy: captures held bands of
// several frames. A capture is now the one frame its record names.
TEST_F(SimCompositorFramesTearTest, ACapturedEyeImageIsOneWholeFrame)
{
    Options o;
    o.socketPath = dir + "/VeyrCompositor";
    o.logRequests = false;
    o.frameRate = 240;
    o.pngDirectory = dir + "/frames";
    std::filesystem::create_directories(o.pngDirectory);
    compositor = std::make_unique<SimCompositor>(o);
    compositor->start();
    client = std::make_unique<VeyrTest::RawCompositorClient>();
    ASSERT_TRUE(client->connect(o.socketPath));
    ASSERT_TRUE(client->call(VeyrTest::processRequest(Veyr::NEW_CLIENT)).wassuccessful());
    const Veyr::CompositorServiceReply reply = client->call(VeyrTest::layerRequest(Veyr::NEW_CLIENT, guid));
    ASSERT_TRUE(reply.wassuccessful());
    block = std::make_unique<VeyrTest::MappedBlock>(reply.sharedmemaddr());
    ASSERT_TRUE(block->valid());
    const auto layers = compositor->layers();
    ASSERT_EQ(layers.size(), 1u);
    Veyr::VeyrSyncSignal frameSync = Veyr::VeyrSyncSignal::open(layers.front().frameSyncName);
    for (auto& buffer : textures)
        for (auto& eye : buffer)
            eye = exportTexture();

    // Paced as the library paces an application: wait for the frame sync, draw both eyes into
    // the buffer the index names, flip. Unlike the library it never draws without a post, so a
    // torn capture can only come from posts made during a copy.
    int64_t lastChecked[2] = {0, 0};
    int checked = 0;
    std::vector<std::string> torn;
    const auto end = std::chrono::steady_clock::now() + 4s;
    for (int64_t frame = 1; std::chrono::steady_clock::now() < end || checked < 10; ++frame) {
        ASSERT_LT(frame, 5000) << "too few captures to judge: " << checked;
        const auto waitEnd = std::chrono::steady_clock::now() + 10s;
        while (frameSync.waitForSignal(200ms) != Veyr::WaitResult(1))
            ASSERT_LT(std::chrono::steady_clock::now(), waitEnd) << "no frame sync before frame " << frame;
        const int buffer = block->data()[Layout::bufferIndex] & 1;
        for (int eye = 0; eye < 2; ++eye) {
            draw(*textures[buffer][eye], colourOf(frame, eye));
            writeEye(eye, buffer, *textures[buffer][eye], frame);
        }
        flip();
        for (int eye = 0; eye < 2; ++eye) {
            const std::optional<FrameImage> image = compositor->lastImage(guid, eye);
            if (!image || image->frameNumber == lastChecked[eye])
                continue;
            lastChecked[eye] = image->frameNumber;
            ++checked;
            std::string why = tornRows(image->pixels, uint32_t(image->width), uint32_t(image->height),
                                       image->frameNumber, eye);
            if (!why.empty())
                torn.push_back(why);
        }
    }
    EXPECT_TRUE(torn.empty()) << torn.size() << " of " << checked << " captures torn, e.g. " << torn.front();

    // The PNG files are written from the same captures; the numbered ones name their frame.
    compositor->stop();
    size_t pngs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(o.pngDirectory)) {
        const std::string file = entry.path().filename().string();
        const size_t at = file.find("-frame-");
        if (at == std::string::npos)
            continue;
        ++pngs;
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> pixels = readPng(entry.path().string(), width, height);
        const int eye = file.find("-left-") != std::string::npos ? 0 : 1;
        const int64_t frame = std::stoll(file.substr(at + 7));
        EXPECT_EQ(tornRows(pixels, width, height, frame, eye), "") << file;
    }
    EXPECT_EQ(pngs, 8u);
}

} // namespace
