// ctest-labels: vulkan
// The simulated compositor's frame reader against render textures exported on lavapipe the way
// the library exports them (an exportable image on the application's device, served by the
// library's RenderTextureId): it reads the published buffer of each eye, imports each texture
// once, renders into mirror textures, skips what it cannot read, and writes PNG files.
#include "tools/simcompositor/RawCompositorClient.h"

#include "SimBlockLayout.h"
#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "SimFraming.h"

#include "common/AppLifecycleManager.h"
#include "render/RenderTextureId.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"
#include "support/OpenDescriptors.h"
#include "support/SpawnProgram.h"
#include "support/VulkanFixture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

using namespace VeyrSim::Compositor;
using VeyrTest::eventually;
namespace Layout = BlockLayout;

namespace {

// The sizes differ, so swapped width and height show, and both are even, so the quadrants split
// evenly. They are also small enough that the gradients in quadrants() never wrap: 63 * 3 = 189
// and 31 * 7 = 217 both fit in a byte.
constexpr uint32_t W = 64;
constexpr uint32_t H = 32;
const std::string kGuid = VeyrTest::testGuid(24);

// Each quadrant its own colour and each texel its own gradient, per seed: a flipped, mirrored
// or swapped image differs from it.
std::vector<uint8_t> quadrants(uint32_t width, uint32_t height, uint8_t seed)
{
    std::vector<uint8_t> out(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Rows run downwards: 0 is top left, 1 top right, 2 bottom left and 3 bottom right.
            const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
            uint8_t* p = &out[(size_t(y) * width + x) * 4];
            // The sum may wrap at 256, and the four reds still differ: seed 77 gives 77, 137, 197
            // and 1. Seeds that differ by one already change every texel, which the tests use to
            // tell the eyes apart.
            p[0] = uint8_t(seed + 60 * quadrant);
            p[1] = uint8_t(x * 3);
            p[2] = uint8_t(y * 7);
            p[3] = 255;
        }
    return out;
}

// The pose and times of one eye record, derived from the frame number so every field differs.
struct Frame {
    int64_t number = 0;
    int64_t submitNs() const { return 1'700'000'000'000'000'000 + number * 1000; }
    uint64_t poseId() const { return 500 + uint64_t(number); }
    uint64_t poseTimestamp() const { return 9'000'000 + uint64_t(number); }
    // Quarters are exact in a float at these small numbers, so the tests can compare with
    // EXPECT_EQ. For frame 1, value(4) is 2.0 and value(18) is 5.5.
    float value(int i) const { return float(number) + 0.25f * float(i); } // the 19 pose floats
};

// PNG pixels as RGBA, or empty when the file does not decode.
std::vector<uint8_t> readPngFile(const std::string& path, uint32_t& width, uint32_t& height)
{
    // libpng's simplified reader needs a zeroed struct with the version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    // Set after the header is read, because reading it fills in the file's own format. From here
    // libpng converts to RGBA, and PNG_IMAGE_SIZE counts four bytes a texel.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    // Written only on success, so a caller that starts with zeros still has zeros after a failed
    // read.
    width = image.width;
    height = image.height;
    return pixels;
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable with a sorted
    // expectation.
    std::sort(out.begin(), out.end());
    return out;
}

// A peer that answers one texture request with bytes of the test's choosing, for the replies
// no real exporter sends.
class RawExporter {
public:
    // The socket is bound here, before the thread starts, so a record naming the path can be
    // published as soon as the constructor returns. The member order matters: path_ is initialised
    // before listening_, which is built from it.
    RawExporter(std::string path, std::string reply, bool withDescriptor)
        : path_(std::move(path)), listening_(VeyrSim::listenUnix(path_))
    {
        EXPECT_TRUE(listening_) << path_;
        thread_ = std::thread([this, reply = std::move(reply), withDescriptor] {
            pollfd p{listening_.get(), POLLIN, 0};
            // The wait is bounded at ten seconds so that the join in the destructor returns even
            // when the compositor never connects.
            if (::poll(&p, 1, 10000) != 1)
                return;
            const Veyr::FileDescriptor connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The peer reads a fixed five bytes and looks at the second one only, which goes back
            // in the reply's header.
            char request[5];
            if (!VeyrSim::readExactly(connection.get(), request, sizeof request))
                return;
            const uint8_t kind = withDescriptor ? VeyrSim::kindWithFd : VeyrSim::kindPlain;
            // The header is built with the size of the bytes really sent, so a cut reply is still
            // a complete frame. What is wrong with it is its content, not a body that never
            // arrives.
            const std::string frame = VeyrSim::makeHeader(kind, uint8_t(request[1]), reply.size()) + reply;
            VeyrSim::writeAll(connection.get(), frame.data(), frame.size());
            if (withDescriptor) {
                // A plain memory file of 1 MiB, not memory exported by Vulkan. It is far larger
                // than the 8192 bytes of a 64 x 32 RGBA image, so its length is not what makes
                // these cases fail.
                const Veyr::FileDescriptor memory(::memfd_create("veyr-test", MFD_CLOEXEC));
                (void)::ftruncate(memory.get(), 1 << 20);
                VeyrSim::sendDescriptors(connection.get(), {memory.get()});
            }
            // Leaving the lambda closes the connection, so the thread waits here and the
            // compositor judges the reply itself instead of a lost peer.
            char end;
            (void)::recv(connection.get(), &end, 1, 0); // until the compositor hangs up
        });
    }
    ~RawExporter()
    {
        // The thread uses listening_, so it must end before the members go, and destroying a
        // joinable std::thread would end the process. Removing the socket file afterwards leaves
        // the path to the next peer.
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    Veyr::FileDescriptor listening_;
    std::thread thread_;
};

// The 25-byte reply with the given sizes.
std::string textureReply(uint64_t memorySize, int32_t width, int32_t height, size_t length = 25)
{
    // The code byte is at 0, bytes 1 to 8 stay zero, the memory size is at 9, the width at 17 and
    // the height at 21, which makes 9 + 8 + 4 + 4 = 25. A length of 10 cuts the reply after the
    // first byte of the memory size.
    std::string reply(25, '\0');
    reply[0] = 'A';
    std::memcpy(&reply[9], &memorySize, 8);
    std::memcpy(&reply[17], &width, 4);
    std::memcpy(&reply[21], &height, 4);
    reply.resize(length);
    return reply;
}

// The compositor's device under the validation layer. Only the environment carries it, and the
// driver keeps threads until the process ends: so it goes in before any test of the program.
class SimValidationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { VeyrTest::setEnv("VEYR_SIM_VULKAN_VALIDATION", "1"); }
};
::testing::Environment* const simValidation = ::testing::AddGlobalTestEnvironment(new SimValidationEnvironment);

// The tests play the client by hand: they export textures from the fixture's device, write eye
// records into the layer's shared block and flip its buffer index. For a layer the client draws,
// the index names the buffer the client is writing and the compositor reads the other, so buffer 0
// is published by setting the index to 1. The order is startCompositor, addLayer, then records and
// flips, since each step uses what the one before it set up.
class SimCompositorFramesTest : public VeyrTest::VulkanFixture {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a string literal.
        char dirTemplate[] = "/tmp/veyr-simframes-XXXXXX";
        dir = ::mkdtemp(dirTemplate);
        // Set before a RenderTextureId is made. The setting outlives the fixture object, so
        // TearDown puts the default back.
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(dir + "/rt/");
        VulkanFixture::SetUp();
        // A fatal assertion returns only from the function it is in, so a failed base SetUp has to
        // be noticed here before its device is used.
        if (HasFatalFailure())
            return;
        alm = std::make_unique<Veyr::AppLifecycleManager>(false);
        // An extension's function has to be looked up through the device, and the lookup gives
        // null when the device lacks it.
        getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(device.getProcAddr("vkGetMemoryFdKHR"));
        ASSERT_TRUE(getMemoryFd);
    }

    // The order matters. The compositor stops before the textures it imported go away, the
    // textures go before the lifecycle manager their ids were built with, and all of it goes
    // before the base class ends the device that owns the images and memory. Leaving this to the
    // member destructors would be too late, as they run after TearDown.
    void TearDown() override
    {
        if (compositor) {
            compositor->stop();
            // Read after stop(), so that messages from the shutdown count too. Each one becomes a
            // failure of the test that caused it.
            for (const auto& e : compositor->vulkanErrors())
                ADD_FAILURE() << "the compositor's device: " << e;
            compositor.reset();
        }
        client.reset();
        block.reset();
        textures.clear();
        alm.reset();
        VulkanFixture::TearDown();
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(
            Veyr::Details::ConfigDefault<Veyr::ConfigKeys::renderTexturePortsDir>::defaultValue());
        std::filesystem::remove_all(dir);
    }

    Options options()
    {
        Options o;
        o.socketPath = dir + "/VeyrCompositor";
        o.logRequests = false;
        // At 200 frames a second the compositor gets about 20 passes in the 100 ms that some tests
        // wait before they check that nothing happened.
        o.frameRate = 200;
        return o;
    }

    void startCompositor(Options o)
    {
        compositor = std::make_unique<SimCompositor>(o);
        compositor->start();
        client = std::make_unique<VeyrTest::RawCompositorClient>();
        ASSERT_TRUE(client->connect(o.socketPath));
        ASSERT_TRUE(client->call(VeyrTest::processRequest(Veyr::NEW_CLIENT)).wassuccessful());
    }

    // Registers the layer and maps its block as the client does.
    void addLayer(Veyr::CompositorClientType type = Veyr::BASE)
    {
        // The type decides who draws: the tests use BASE for a layer whose textures the client
        // fills and INTERNAL_NO_DISPLAY for one the compositor renders into.
        Veyr::CompositorClientRequest request = VeyrTest::layerRequest(Veyr::NEW_CLIENT, kGuid);
        request.mutable_clientinfo()->set_clienttype(type);
        const Veyr::CompositorServiceReply reply = client->call(request);
        ASSERT_TRUE(reply.wassuccessful());
        block = std::make_unique<VeyrTest::MappedBlock>(reply.sharedmemaddr());
        ASSERT_TRUE(block->valid());
    }

    struct Exported {
        vk::UniqueImage image;
        vk::UniqueDeviceMemory memory;
        Veyr::RenderTextureId id;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    // A render texture as the library exports it: RGBA, optimal tiling, dedicated memory
    // exportable as an opaque descriptor, served by a RenderTextureId that announces the
    // memory's size plus `sizeSlip`.
    Exported& exportTexture(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels, int64_t sizeSlip = 0)
    {
        auto out = std::make_unique<Exported>();
        out->width = width;
        out->height = height;
        // The handle type has to be declared on the image as well as on the allocation; Vulkan
        // does not let exportable memory be bound to an image created without it.
        vk::ExternalMemoryImageCreateInfo external(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
        vk::ImageCreateInfo info({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, vk::Extent3D(width, height, 1),
                                 1, 1, vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
                                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment |
                                     vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc);
        info.pNext = &external;
        out->image = device.createImageUnique(info);
        const auto req = device.getImageMemoryRequirements(out->image.get());
        vk::ExportMemoryAllocateInfo exportInfo(vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
        // The structures form one chain: the allocation points to the dedicated info, which points
        // to the export info. Dropping a link would silently lose the export or the dedication.
        vk::MemoryDedicatedAllocateInfo dedicated(out->image.get(), {}, &exportInfo);
        out->memory = device.allocateMemoryUnique(vk::MemoryAllocateInfo(
            req.size, memoryType(req.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal), &dedicated));
        device.bindImageMemory(out->image.get(), out->memory.get(), 0);
        fill(*out, pixels);
        // Each vkGetMemoryFdKHR call makes a new descriptor that the caller owns, so it is handed
        // straight to a FileDescriptor. The slip is added as a signed number, so a test could also
        // announce less than the real size.
        out->id = Veyr::RenderTextureId(*alm, Veyr::FileDescriptor(memoryFd(out->memory.get())),
                                        uint64_t(int64_t(req.size) + sizeSlip),
                                        glm::ivec2(int(width), int(height)));
        // The vector holds pointers, so the returned reference stays valid when later calls make
        // the vector grow. Tests keep several of these references at once.
        textures.push_back(std::move(out));
        return *textures.back();
    }

    int memoryFd(vk::DeviceMemory memory)
    {
        VkMemoryGetFdInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        info.memory = memory;
        info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        int fd = -1;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. On failure the caller gets -1.
        EXPECT_EQ(VK_SUCCESS, getMemoryFd(device, &info, &fd));
        return fd;
    }

    // Replaces the texels, leaving the image as a render texture is left: ready to be sampled.
    void fill(Exported& t, const std::vector<uint8_t>& pixels)
    {
        // The pixels must hold width * height * 4 bytes, since the copy below reads that much from
        // the buffer. The buffer goes away on return, so the copy has to be finished when runNow
        // returns.
        HostBuffer source = hostBuffer(pixels.size(), vk::BufferUsageFlagBits::eTransferSrc);
        std::memcpy(source.data, pixels.data(), pixels.size());
        const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        runNow([&](vk::CommandBuffer cb) {
            // The undefined old layout lets the driver drop the previous texels. That is fine
            // because the copy replaces the whole image, and it makes the same code work for a new
            // image and for a refill.
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                               vk::ImageMemoryBarrier({}, vk::AccessFlagBits::eTransferWrite,
                                                      vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                      t.image.get(), range));
            // A row length and image height of zero mean the buffer's rows are tightly packed, as
            // quadrants() lays them out.
            cb.copyBufferToImage(source.buffer.get(), t.image.get(), vk::ImageLayout::eTransferDstOptimal,
                                 vk::BufferImageCopy(0, 0, 0,
                                                     vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                                     {}, vk::Extent3D(t.width, t.height, 1)));
            cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader, {},
                               {}, {},
                               vk::ImageMemoryBarrier(vk::AccessFlagBits::eTransferWrite,
                                                      vk::AccessFlagBits::eShaderRead,
                                                      vk::ImageLayout::eTransferDstOptimal,
                                                      vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                                      VK_QUEUE_FAMILY_IGNORED, t.image.get(), range));
        });
    }

    // What another process wrote into the texture's memory.
    std::vector<uint8_t> pixelsOf(Exported& t)
    {
        return readImage(t.image.get(), vk::ImageLayout::eUndefined, t.width, t.height, 1, size_t(t.width) * t.height * 4);
    }

    // The pointer goes straight into the mapped block, so it is valid only while `block` is.
    uint8_t* record(int eye, int buffer) const { return block->data() + Layout::eyeRecord(eye, buffer); }

    void writeTextureRecord(int eye, int buffer, const Veyr::RenderTextureIdSharedMem& rt) const
    {
        // The texture record sits at the very start of the eye record; the frame number, pose and
        // times behind it stay as they were.
        std::memcpy(record(eye, buffer), &rt, sizeof rt);
    }

    // An eye record as submission writes it.
    void writeEye(int eye, int buffer, const Exported& t, const Frame& frame) const
    {
        namespace E = Layout::EyeRecord;
        // The tests call this for a buffer that is not published yet, so it takes no lock;
        // setIndex publishes the finished record. Fields are copied bytewise because the block is
        // raw memory addressed by offsets.
        uint8_t* r = record(eye, buffer);
        const int64_t submit = frame.submitNs();
        const uint64_t poseId = frame.poseId(), poseTimestamp = frame.poseTimestamp();
        std::memcpy(r + E::submitTimeNs, &submit, 8);
        std::memcpy(r + E::frameNumber, &frame.number, 8);
        std::memcpy(r + E::poseId, &poseId, 8);
        std::memcpy(r + E::poseTimestamp, &poseTimestamp, 8);
        // The pose floats lie back to back from the orientation on, so float i is at orientation +
        // 4 * i. The first test finds value(4) as the first angular velocity, value(10) as the
        // first position and value(18) as the last acceleration.
        for (int i = 0; i < 19; ++i) {
            const float v = frame.value(i);
            std::memcpy(r + E::orientation + 4 * size_t(i), &v, 4);
        }
        writeTextureRecord(eye, buffer, t.id.toSharedMem());
    }

    int index() const { return block->data()[Layout::bufferIndex]; }
    // The client's flip, under the block's lock.
    void setIndex(int value) const
    {
        // Besides guarding the byte, the unlock makes the records written before it visible to
        // whoever locks the mutex next.
        ASSERT_EQ(0, ::pthread_mutex_lock(block->lock()));
        block->data()[Layout::bufferIndex] = uint8_t(value);
        ::pthread_mutex_unlock(block->lock());
    }

    bool hasFrame(int eye, int64_t number) const
    {
        const auto image = compositor->lastImage(kGuid, eye);
        // Asks for exactly this number, so a test must wait for the last frame it published before
        // it publishes another.
        return image && image->frameNumber == number;
    }

    std::string dir;
    VeyrTest::LogCapture log;
    std::unique_ptr<Veyr::AppLifecycleManager> alm;
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;
    std::unique_ptr<SimCompositor> compositor;
    std::unique_ptr<VeyrTest::RawCompositorClient> client;
    std::unique_ptr<VeyrTest::MappedBlock> block;
    std::vector<std::unique_ptr<Exported>> textures;
};

TEST_F(SimCompositorFramesTest, ReadsEachEyeOfThePublishedBufferTheRightWayUp)
{
    startCompositor(options());
    addLayer();
    // The reds are 0, 60, 120, 180 on the left and 30, 90, 150, 210 on the right, so swapped eyes
    // cannot pass.
    const std::vector<uint8_t> leftPixels = quadrants(W, H, 0), rightPixels = quadrants(W, H, 30);
    Exported& left = exportTexture(W, H, leftPixels);
    Exported& right = exportTexture(W, H, rightPixels);
    // A new layer starts with the client on buffer 0; the records below go there and stay
    // unpublished until the index becomes 1.
    ASSERT_EQ(0, index());
    writeEye(0, 0, left, Frame{1});
    writeEye(1, 0, right, Frame{2});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(compositor->lastImage(kGuid, 0)) << "read the buffer the client is still writing";

    setIndex(1);
    ASSERT_TRUE(eventually([&] { return hasFrame(0, 1) && hasFrame(1, 2); }));
    const struct {
        int eye;
        Exported& texture;
        const std::vector<uint8_t>& pixels;
        Frame frame;
    } eyes[] = {{0, left, leftPixels, Frame{1}}, {1, right, rightPixels, Frame{2}}};
    for (const auto& e : eyes) {
        SCOPED_TRACE(e.eye);
        // Safe to dereference without a check, since the wait above saw an image for both eyes.
        const FrameImage image = *compositor->lastImage(kGuid, e.eye);
        EXPECT_EQ(0, image.buffer);
        EXPECT_EQ(int32_t(W), image.width);
        EXPECT_EQ(int32_t(H), image.height);
        EXPECT_TRUE(image.pixels == e.pixels);
        EXPECT_EQ(e.frame.submitNs(), image.submitTimeNs);
        EXPECT_EQ(e.frame.poseId(), image.poseId);
        EXPECT_EQ(e.frame.poseTimestamp(), image.poseTimestamp);
        // These are the ends of the orientation, the starts of two later fields and the very last
        // float, so a field read at a shifted offset shows. For the left eye they are 1.0, 1.75,
        // 2.0, 3.5 and 5.5.
        EXPECT_EQ(e.frame.value(0), image.orientation[0]);
        EXPECT_EQ(e.frame.value(3), image.orientation[3]);
        EXPECT_EQ(e.frame.value(4), image.angularVelocity[0]);
        EXPECT_EQ(e.frame.value(10), image.position[0]);
        EXPECT_EQ(e.frame.value(18), image.acceleration[2]);
        const Veyr::RenderTextureIdSharedMem rt = e.texture.id.toSharedMem();
        EXPECT_EQ(0, std::memcmp(&rt, image.record.data(), sizeof rt));
    }
    // The published buffer stays in place over many passes, yet each eye's texture counts once.
    EXPECT_EQ(2u, compositor->texturesImported());
    EXPECT_EQ(0u, compositor->recordsSkipped());
}

TEST_F(SimCompositorFramesTest, ImportsEachTextureOnceAndReadsItsNewPixels)
{
    startCompositor(options());
    addLayer();
    // The client's four textures: one per eye and buffer.
    Exported* t[2][2];
    // The starting seeds are 0, 10, 20 and 30, none of which is used in the rounds below, so
    // pixels kept from the first fill would be noticed.
    for (int buffer = 0; buffer < 2; ++buffer)
        for (int eye = 0; eye < 2; ++eye)
            t[buffer][eye] = &exportTexture(W, H, quadrants(W, H, uint8_t(10 * (2 * buffer + eye))));
    int64_t frame = 0;
    // The index runs 0, 1, 0, so the third round comes back to the textures of the first with new
    // texels. That round shows whether a known texture is read afresh without a new import.
    for (int round = 0; round < 3; ++round) {
        const int buffer = index();
        std::vector<uint8_t> pixels[2];
        for (int eye = 0; eye < 2; ++eye) {
            pixels[eye] = quadrants(W, H, uint8_t(100 + 17 * round + eye));
            fill(*t[buffer][eye], pixels[eye]);
            writeEye(eye, buffer, *t[buffer][eye], Frame{++frame});
        }
        setIndex(1 - buffer);
        // The right eye carries the higher number and is the only one waited for; the check of the
        // left eye below relies on it having been read by then.
        ASSERT_TRUE(eventually([&] { return hasFrame(1, frame); })) << "round " << round;
        for (int eye = 0; eye < 2; ++eye)
            EXPECT_TRUE(compositor->lastImage(kGuid, eye)->pixels == pixels[eye]) << "round " << round << " eye " << eye;
    }
    EXPECT_EQ(4u, compositor->texturesImported()) << "a texture seen before was imported again";
}

TEST_F(SimCompositorFramesTest, RendersIntoTheMirrorBufferTheClientDoesNotRead)
{
    startCompositor(options());
    addLayer(Veyr::INTERNAL_NO_DISPLAY);
    // One mirror texture holds both eyes side by side, 128 x 32 here. It starts as zeros so that a
    // write into the wrong buffer can be seen.
    const std::vector<uint8_t> blank(size_t(2 * W) * H * 4, 0);
    Exported* mirror[2] = {&exportTexture(2 * W, H, blank), &exportTexture(2 * W, H, blank)};
    // For a mirror layer the roles turn round: the index names the buffer the client reads, and
    // the compositor renders into the other. Only the first eye record of each buffer names a
    // texture.
    writeTextureRecord(0, 0, mirror[0]->id.toSharedMem());
    writeTextureRecord(0, 1, mirror[1]->id.toSharedMem());
    // The frame number field serves as a mark here: 1 after the compositor has rendered into the
    // buffer, and 0 when it may be rendered into.
    auto mark = [&](int buffer) {
        int64_t v;
        std::memcpy(&v, record(0, buffer) + Layout::EyeRecord::frameNumber, 8);
        return v;
    };
    // The pattern's colours on the left half and on the right half.
    auto expected = [&](const MirrorWrite& w) {
        std::vector<uint8_t> out(blank.size());
        // i counts texels row by row, so i % 128 is the column: texel 130 is column 2 of the
        // second row and belongs to the left half.
        for (size_t i = 0; i < out.size() / 4; ++i)
            std::memcpy(&out[4 * i], ((i % (2 * W)) < W ? w.left : w.right).data(), 4);
        return out;
    };

    ASSERT_TRUE(eventually([&] { return compositor->lastMirrorWrite(kGuid).has_value(); }));
    const MirrorWrite first = *compositor->lastMirrorWrite(kGuid);
    // The index is still 0, so the client reads buffer 0 and the first image has to land in buffer
    // 1.
    EXPECT_EQ(1, first.buffer);
    EXPECT_EQ(int32_t(2 * W), first.width);
    EXPECT_EQ(1u, first.count);
    EXPECT_EQ(1, mark(1));
    EXPECT_EQ(0, mark(0));
    // With equal colours the comparison below could not tell the halves apart.
    EXPECT_NE(first.left, first.right);
    EXPECT_TRUE(pixelsOf(*mirror[1]) == expected(first));
    EXPECT_TRUE(pixelsOf(*mirror[0]) == blank) << "wrote into the buffer the client reads";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, compositor->lastMirrorWrite(kGuid)->count) << "rendered again before the client took the image";

    // The client switches to the new image, clearing the mark of the buffer it leaves.
    ASSERT_EQ(0, ::pthread_mutex_lock(block->lock()));
    // The mark and the index change under one hold of the lock, so a compositor that takes the
    // lock sees both or neither. A cleared mark without the switch would offer it a buffer the
    // client still reads.
    std::memset(record(0, 0) + Layout::EyeRecord::frameNumber, 0, 8);
    block->data()[Layout::bufferIndex] = 1;
    ::pthread_mutex_unlock(block->lock());
    ASSERT_TRUE(eventually([&] { return compositor->lastMirrorWrite(kGuid)->count == 2; }));
    const MirrorWrite second = *compositor->lastMirrorWrite(kGuid);
    EXPECT_EQ(0, second.buffer);
    EXPECT_EQ(1, mark(0));
    // The colours change from one write to the next, so an old image cannot pass for the second
    // one.
    EXPECT_NE(first.left, second.left);
    EXPECT_TRUE(pixelsOf(*mirror[0]) == expected(second));
    EXPECT_TRUE(pixelsOf(*mirror[1]) == expected(first));
    EXPECT_EQ(2u, compositor->texturesImported());
}

TEST_F(SimCompositorFramesTest, SkipsRecordsItCannotReadAndKeepsReading)
{
    startCompositor(options());
    addLayer();
    Exported& good = exportTexture(W, H, quadrants(W, H, 5));
    const Veyr::RenderTextureIdSharedMem goodRecord = good.id.toSharedMem();
    // Builds a record that is well formed except for what the case spoils. The raw peer cases
    // share one path and differ in their index, so no two of those records are the same.
    auto named = [&](const std::string& path, uint8_t index = 9) {
        Veyr::RenderTextureIdSharedMem r{};
        r.magic[0] = 'R';
        r.magic[1] = 'T';
        r.index = index;
        // As the record holds a path: the zeros after a shorter one are its NUL, one that fills
        // the field has none, and a longer one is cut to the field (the test's paths are shorter).
        std::memcpy(r.path, path.data(), std::min(path.size(), sizeof r.path));
        return r;
    };
    // The true size for a W x H image, so a reply built with it is wrong only in the one field its
    // case changes.
    const uint64_t imageBytes = device.getImageMemoryRequirements(good.image.get()).size;
    // Memory far shorter than announced: reading it would fault past its end.
    const int shortMemory = ::memfd_create("veyr-short", MFD_CLOEXEC);
    // One page, while the texels alone take 64 * 32 * 4 = 8192 bytes.
    ASSERT_EQ(0, ::ftruncate(shortMemory, 4096));
    Veyr::RenderTextureId shortId(*alm, Veyr::FileDescriptor(shortMemory), imageBytes, glm::ivec2(W, H));
    // The memory is real and complete, but the announced size is 4096 bytes more than the image
    // needs.
    Exported& wrongSize = exportTexture(W, H, quadrants(W, H, 6), 4096);

    struct Case {
        const char* name;
        Veyr::RenderTextureIdSharedMem record;
        // Empty means no peer is started: the path then leads to one of the library's own
        // exporters or to nobody.
        std::string peerReply; // with a raw peer at the record's path when not empty
        bool peerPassesDescriptor = true;
    };
    Veyr::RenderTextureIdSharedMem badMagic = goodRecord;
    badMagic.magic[0] = 'X';
    const std::string peer = dir + "/peer";
    // Each record should fail at a different check. "index 0", for example, names the path of the
    // good texture, so only the index can be the reason to skip it.
    const Case cases[] = {
        {"bad magic", badMagic, {}},
        {"index 0", named(goodRecord.getPath(), 0), {}},
        {"nobody listens", named(dir + "/nobody"), {}},
        {"short reply", named(peer, 3), textureReply(imageBytes, W, H, 10)},
        {"reply without descriptor", named(peer, 4), textureReply(imageBytes, W, H), false},
        {"wrong reply code", named(peer, 5), "B" + textureReply(imageBytes, W, H).substr(1)},
        {"absurd width", named(peer, 6), textureReply(imageBytes, 1 << 30, H)},
        {"negative height", named(peer, 7), textureReply(imageBytes, W, -2)},
        {"memory too small for the texels", named(peer, 8), textureReply(16, W, H)},
        {"memory size of another image", wrongSize.id.toSharedMem(), {}},
        {"memory shorter than announced", shortId.toSharedMem(), {}},
    };
    uint64_t skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RawExporter> exporter;
        // The peer has to listen before the record is published, or the case would turn into
        // "nobody listens".
        if (!c.peerReply.empty())
            exporter = std::make_unique<RawExporter>(peer, c.peerReply, c.peerPassesDescriptor);
        // The buffers alternate, so each bad record is written beside the published one and not
        // over it.
        const int buffer = index();
        writeTextureRecord(0, buffer, c.record);
        setIndex(1 - buffer);
        EXPECT_TRUE(eventually([&] { return compositor->recordsSkipped() == skipped + 1; }));
        skipped = compositor->recordsSkipped();
        // No readable frame has been published yet, so any image here would come from a bad
        // record.
        EXPECT_FALSE(compositor->lastImage(kGuid, 0));
        // Waits for the compositor to hang up and frees the path, which the next case binds again.
        exporter.reset();
    }
    EXPECT_TRUE(compositor->running());
    const int buffer = index();
    writeEye(0, buffer, good, Frame{1});
    setIndex(1 - buffer);
    ASSERT_TRUE(eventually([&] { return hasFrame(0, 1); })) << "stopped reading after a bad record";
    EXPECT_TRUE(compositor->lastImage(kGuid, 0)->pixels == quadrants(W, H, 5));
}

TEST_F(SimCompositorFramesTest, ReadsNothingWhenToldNotTo)
{
    Options o = options();
    o.readFrames = false;
    startCompositor(o);
    addLayer();
    writeEye(0, 0, exportTexture(W, H, quadrants(W, H, 0)), Frame{1});
    setIndex(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(compositor->lastImage(kGuid, 0));
    // Not even an import is made, so the switch stops the work before the texture is fetched and
    // does not merely hide the result.
    EXPECT_EQ(0u, compositor->texturesImported());
}

TEST_F(SimCompositorFramesTest, WritesTheLatestAndTheFirstFewImagesAsPngFiles)
{
    Options o = options();
    o.pngDirectory = dir + "/png";
    ASSERT_EQ(0, ::mkdir(o.pngDirectory.c_str(), 0700));
    startCompositor(o);
    addLayer();
    Exported* t[2] = {&exportTexture(W, H, quadrants(W, H, 0)), &exportTexture(W, H, quadrants(W, H, 1))};
    std::vector<uint8_t> last[2];
    int64_t frame = 0;
    // Six rounds of two eyes make frames 1 to 12, more than the eight that get numbered files.
    for (int round = 0; round < 6; ++round) {
        for (int eye = 0; eye < 2; ++eye) {
            last[eye] = quadrants(W, H, uint8_t(40 * round + eye));
            // The same two textures are refilled every round, so a numbered file is right only if
            // it holds the texels of its own frame. The seeds end at 200 and 201.
            fill(*t[eye], last[eye]);
            writeEye(eye, 0, *t[eye], Frame{++frame});
        }
        // Only buffer 0 is used: 1 publishes it, the wait lets the compositor read it, and 0 takes
        // it back before the next fill changes its texels.
        setIndex(1);
        ASSERT_TRUE(eventually([&] { return hasFrame(1, frame); }));
        setIndex(0);
    }
    // Stopping writes the latest images held back by the bound on how often they are written.
    compositor->stop();

    std::vector<std::string> expectedFiles{kGuid + "-left.png", kGuid + "-right.png"};
    // Odd numbers are left and even ones right, because each round submits the left eye first.
    // Comparing the whole listing also shows that frames 9 to 12 got no numbered file and that no
    // other file was left behind.
    for (int n = 1; n <= 8; ++n)
        expectedFiles.push_back(kGuid + (n % 2 ? "-left" : "-right") + "-frame-" + std::to_string(n) + ".png");
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(expectedFiles, filesIn(o.pngDirectory));
    // The latest files must hold the last round's texels, and frame 2 is the right eye of round 0,
    // whose seed is 40 * 0 + 1 = 1.
    const struct {
        std::string file;
        std::vector<uint8_t> pixels;
    } checks[] = {{kGuid + "-left.png", last[0]},
                  {kGuid + "-right.png", last[1]},
                  {kGuid + "-right-frame-2.png", quadrants(W, H, 1)}};
    for (const auto& c : checks) {
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> pixels = readPngFile(o.pngDirectory + "/" + c.file, width, height);
        EXPECT_EQ(W, width) << c.file;
        EXPECT_EQ(H, height) << c.file;
        EXPECT_TRUE(pixels == c.pixels) << c.file;
    }
}

TEST_F(SimCompositorFramesTest, StopReleasesEveryImportAndItsDescriptors)
{
    Options o = options();
    Exported& left = exportTexture(W, H, quadrants(W, H, 0));
    SimCompositor sim(o);
    // Counted after the texture and the compositor object exist but before start(), so only what a
    // run opens can change the number.
    const size_t descriptors = VeyrTest::openDescriptors();
    // The second run shows that the object can be started again and that it returns to the same
    // count.
    for (int run = 0; run < 2; ++run) {
        sim.start();
        {
            // The scope closes the client's connection and mapping before the count, so they are
            // not taken for leaks.
            VeyrTest::RawCompositorClient raw;
            ASSERT_TRUE(raw.connect(o.socketPath));
            raw.call(VeyrTest::processRequest(Veyr::NEW_CLIENT));
            const auto reply = raw.call(VeyrTest::layerRequest(Veyr::NEW_CLIENT, kGuid));
            VeyrTest::MappedBlock mapped(reply.sharedmemaddr());
            ASSERT_TRUE(mapped.valid());
            const Veyr::RenderTextureIdSharedMem rt = left.id.toSharedMem();
            // A texture record alone is enough for an import; the pose and times stay as the new
            // block had them.
            std::memcpy(mapped.data() + Layout::eyeRecord(0, 0), &rt, sizeof rt);
            mapped.data()[Layout::bufferIndex] = 1;
            const uint64_t before = sim.texturesImported();
            ASSERT_TRUE(eventually([&] { return sim.texturesImported() == before + 1; }));
        }
        sim.stop();
        // The exporter's side ends its connection with the compositor on a thread of its own.
        EXPECT_TRUE(eventually([&] { return VeyrTest::openDescriptors() == descriptors; }))
            << "run " << run << ": " << VeyrTest::openDescriptors() << " descriptors instead of " << descriptors;
    }
    // This compositor is a local object that TearDown does not know, so its messages are checked
    // here.
    for (const auto& e : sim.vulkanErrors())
        ADD_FAILURE() << "the compositor's device: " << e;
}

TEST_F(SimCompositorFramesTest, TheProgramWritesPngFilesIntoTheFolderItIsGiven)
{
    const std::string socket = dir + "/VeyrCompositor";
    const std::string pngs = dir + "/pngs";
    const pid_t pid = VeyrTest::spawnProgram({VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor", socket, "--quiet",
                                              "--fps", "60", "--png-dir", pngs});
    ASSERT_GT(pid, 0);
    // The fixture's client is used so that addLayer works. `compositor` stays null because the
    // compositor is another process, which leaves the files as the way to see its result.
    client = std::make_unique<VeyrTest::RawCompositorClient>();
    // Kept in a variable and not asserted at once, so that a program that never listens is still
    // ended and reaped below.
    const bool connected = eventually([&] { return client->tryConnect(socket); });
    if (connected) {
        ASSERT_TRUE(client->call(VeyrTest::processRequest(Veyr::NEW_CLIENT)).wassuccessful());
        addLayer();
        const std::vector<uint8_t> pixels = quadrants(W, H, 77);
        writeEye(0, 0, exportTexture(W, H, pixels), Frame{1});
        setIndex(1);
        const std::string file = pngs + "/" + kGuid + "-left-frame-1.png";
        uint32_t width = 0, height = 0;
        // A missing or half-written file does not decode and reads as empty, so the wait simply
        // tries again.
        EXPECT_TRUE(eventually([&] { return !readPngFile(file, width, height).empty(); })) << file;
        EXPECT_TRUE(readPngFile(file, width, height) == pixels);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(connected);
    // A process killed by the signal itself would not count as exited, so this holds only if the
    // program handles SIGTERM and returns 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
