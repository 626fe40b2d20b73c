// ctest-labels: vulkan
// Vulkan render textures on a borrowed backend over the fixture's device: export and import
// with their refusals and descriptors, the exporter's memory size, the render-target answers
// and the clear colour of a fresh texture (the road between two processes has its own file).
#include "render/RenderTextureId.h"
#include "render/RenderTextureTestSupport.h"
#include "render/TextureColourCases.h"
#include "render/vulkan/VulkanRenderPass.h"
#include "support/Eventually.h"
#include "support/OpenDescriptors.h"
#include "support/Thrown.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanRenderTextureFixture.h"

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

using Access = SharedTextureAccess;

class VulkanRenderTextureTest : public VeyrTest::VulkanRenderTextureFixture {
protected:
    bool errorsOfClosing() const
    {
        for (const auto& [level, text] : log->messages())
            if (text.rfind("Error closing handle ", 0) == 0)
                return true;
        return false;
    }
};

TEST_F(VulkanRenderTextureTest, TheDebugLineNamesAccessAndSizeWhateverTheOptions)
{
    struct Case {
        RenderTargetOptions target;
        TextureSharingOptions sharing;
    };
    for (const Case& c : {Case{{0}, {false}}, Case{{24}, {true}}}) {
        log->clear();
        backend->createRenderTexture(64, 32, Access::Write, c.target, c.sharing);
        EXPECT_EQ(1u, log->count("VulkanBackend: createRenderTexture: access mode: SharedTextureAccess::Write, "
                                 "size: 64x32"))
            << "depth " << c.target.depth;
    }
}

TEST_F(VulkanRenderTextureTest, WriteAndReadWriteExportTheTexturesMemoryUnderAValidId)
{
    for (Access access : {Access::Write, Access::ReadWrite}) {
        SCOPED_TRACE(stringForEnumImpl(access));
        auto target = renderTexture(64, 32, access);
        const RenderTextureId& id = target->id();
        ASSERT_TRUE(id.isValid());
        EXPECT_EQ(id.getSize(), glm::ivec2(64, 32));
        EXPECT_EQ(target->size(), glm::ivec2(64, 32));
        EXPECT_EQ(target->vulkanTexture()->size(), glm::ivec2(64, 32));
        EXPECT_EQ(id.getDeviceMemorySize(), target->vulkanTexture()->getDeviceMemorySize());
        // The id's descriptor is one of its own, of the texture's memory.
        ASSERT_GE(id.origFd(), 0);
        FileDescriptor another = target->vulkanTexture()->exportTexture();
        EXPECT_NE(id.origFd(), another.get());
        EXPECT_EQ(VeyrTest::fileIdentity(id.origFd()).st_ino, VeyrTest::fileIdentity(another.get()).st_ino);
    }
}

TEST_F(VulkanRenderTextureTest, ExportRefusalsMakeNothing)
{
    struct Case {
        const char* name;
        Access access;
        std::string error;
        bool endsWith;
    };
    const Case cases[] = {
        {"read", Access::Read,
         "VulkanRenderTexture: bad shared access mode: SharedTextureAccess::Read (createVulkanRenderTexture is for "
         "exporting)",
         false},
        {"out of range", Access(7), "VulkanBackend: unknown sharing mode", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = VeyrTest::openIpcDescriptors();
        const std::string thrown = thrownText([&] { renderTexture(64, 32, c.access); });
        if (c.endsWith)
            EXPECT_EQ(c.error, thrown.substr(thrown.size() - std::min(thrown.size(), c.error.size()))) << thrown;
        else
            EXPECT_EQ(c.error, thrown);
        EXPECT_EQ(before, VeyrTest::openIpcDescriptors());
    }
    // Anything made and left on the device would be reported by the layer at teardown.
}

// None is an ordinary target: no id, no descriptor, drawn and sampled like the others. A fresh
// render texture cleared with no items is transparent white, shared or not.
TEST_F(VulkanRenderTextureTest, AFreshRenderTextureClearsToTransparentWhiteSharedOrNot)
{
    const size_t before = VeyrTest::openIpcDescriptors();
    auto unshared = renderTexture(16, 8, Access::None);
    EXPECT_FALSE(unshared->id().isValid());
    EXPECT_EQ(before, VeyrTest::openIpcDescriptors());
    auto shared = renderTexture(16, 8, Access::Write);
    std::vector<uint8_t> transparentWhite;
    for (int i = 0; i < 16 * 8; ++i)
        transparentWhite.insert(transparentWhite.end(), {255, 255, 255, 0});

    submit(*shared, nullptr, nullptr, LoadAction::Clear);
    EXPECT_EQ("", VeyrTest::differingRows(readBack(*shared), transparentWhite, 16));

    // The unshared one is read through the shared one: drawn with Clear, then copied onto it.
    submit(*unshared, nullptr, nullptr, LoadAction::Clear);
    shared->setClearColor(glm::vec4(0.f, 0.f, 0.f, 1.f));
    submit(*shared, camera(), texturedQuad(unshared->getTexture()), LoadAction::Clear);
    EXPECT_EQ("", VeyrTest::differingRows(readBack(*shared), transparentWhite, 16));
}

// Every picture keeps its colours here as on GL: each format, in memory and as a BMP file,
// drawn texel for texel and read back channel by channel.
TEST_F(VulkanRenderTextureTest, EveryTextureFormatKeepsItsColours)
{
    auto target = renderTexture(2, 1, Access::Write);
    for (VeyrTest::TextureColourCase& c : VeyrTest::textureColourCases()) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ITexture> texture = backend->createTexture();
        if (c.file.empty())
            texture->load(c.image);
        else
            texture->load(MemBuf<const void>(c.file.data(), c.file.size()));
        submit(*target, camera(), texturedQuad(texture), LoadAction::Clear);
        EXPECT_EQ(readBack(*target), c.rgba);
    }
}

// Pins a fresh image left UNDEFINED: a loading pass expects the layout frames leave it in, and
// the layer reported the first draw of every new render texture that loaded.
TEST_F(VulkanRenderTextureTest, AFreshRenderTextureCanBeLoadedAtItsFirstDraw)
{
    for (Access access : {Access::None, Access::Write}) {
        SCOPED_TRACE(stringForEnumImpl(access));
        auto target = renderTexture(16, 8, access);
        submit(*target, nullptr, nullptr, LoadAction::Load);
    }
    // The layer's verdict comes at teardown.
}

TEST_F(VulkanRenderTextureTest, ImportJudgesTheAccessBeforeTheId)
{
    struct Case {
        Access access;
        std::string error;
    };
    const std::string badAccess =
        "VulkanRenderTexture: unexpected shared texture access mode (should be Read or ReadWrite): ";
    const Case cases[] = {
        {Access::Write, badAccess + "SharedTextureAccess::Write"},
        {Access::None, badAccess + "SharedTextureAccess::None"},
        {Access(9), badAccess + "SharedTextureAccess(9)"},
        {Access::Read, "RenderTextureId not valid: RenderTextureId(invalid)"},
        {Access::ReadWrite, "RenderTextureId not valid: RenderTextureId(invalid)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, thrownText([&] { backend->getSharedRenderTexture(RenderTextureId(), c.access); }));
}

// The importer asks for a 64x32 image; the exporter's memory is that of a texture of another
// height, and the id states its true size. The memory reaches this process through the id's
// socket, as it does from another process.
TEST_F(VulkanRenderTextureTest, ImportChecksTheMemorySizeTheExporterStates)
{
    struct Case {
        const char* name;
        int exporterHeight;
        bool refused;
    };
    // Pins an import bound to less memory than its image needs: it used to be made all the same.
    const Case cases[] = {{"equal", 32, false}, {"larger", 64, false}, {"smaller", 16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        auto source = VulkanTexture::createExportableTexture(backend, {64, c.exporterHeight}, Access::Write);
        const uint64_t stated = source->getDeviceMemorySize();
        RenderTextureId exporting(alm, source->exportTexture(), stated, {64, 32});
        // Counted by the memory's file: the ids of the cases before close their sockets and
        // copies on threads of their own, and may still be doing so.
        const struct stat memoryFile = VeyrTest::fileIdentity(exporting.origFd());
        const int before = VeyrTest::descriptorsOf(memoryFile);
        RenderTextureId importing(alm, exporting.toSharedMem());
        ASSERT_TRUE(importing.isValid());
        ASSERT_EQ(stated, importing.getDeviceMemorySize());

        std::shared_ptr<IRenderTexture> imported;
        const std::string thrown =
            thrownText([&] { imported = backend->getSharedRenderTexture(std::move(importing), Access::Read); });
        const auto needed = VulkanTexture::createExportableTexture(backend, {64, 32}, Access::None)
                                ->getDeviceMemorySize();
        if (c.refused) {
            EXPECT_EQ("VulkanBackend: exported memory smaller than the image needs: " + std::to_string(stated) +
                          " < " + std::to_string(needed),
                      thrown);
            EXPECT_FALSE(imported);
        } else {
            ASSERT_EQ("<no exception>", thrown);
            auto& target = static_cast<VulkanRenderTexture&>(*imported);
            EXPECT_EQ(target.size(), glm::ivec2(64, 32));
            EXPECT_EQ(needed, target.vulkanTexture()->getDeviceMemorySize());
            const std::string mismatch = "VulkanRenderTexture: unexpected device memory size: expected: " +
                                         std::to_string(stated) + ", actual: " + std::to_string(needed);
            EXPECT_EQ(stated != needed, log->contains(LogLevel::Error, mismatch));
            // The descriptor is the device memory's now: the id keeps its sizes, not the descriptor.
            EXPECT_TRUE(target.id().isValid());
            EXPECT_NE(std::string::npos, VeyrTest::logged(target.id()).find("owningFd=-1,")) << VeyrTest::logged(target.id());
            imported.reset();
        }
        // Whatever the outcome, the received descriptor is closed once, by whoever held it last.
        EXPECT_TRUE(VeyrTest::eventually([&] { return VeyrTest::descriptorsOf(memoryFile) == before; }))
            << VeyrTest::descriptorsOf(memoryFile) << " open, " << before << " before the import";
        EXPECT_FALSE(errorsOfClosing());
    }
}

// The pass asks the target through IVulkanRenderTarget; it must hear what the object says.
TEST_F(VulkanRenderTextureTest, TargetAnswersAreTheSameThroughBothSides)
{
    auto exported = renderTexture(64, 32, Access::ReadWrite);
    RenderTextureId importing(alm, exported->id().toSharedMem());
    auto imported = std::static_pointer_cast<VulkanRenderTexture>(
        backend->getSharedRenderTexture(std::move(importing), Access::ReadWrite));
    vk::UniqueSemaphore semaphore = device.createSemaphoreUnique({});

    for (const auto& target : {exported, imported}) {
        IVulkanRenderTarget* side = dynamic_cast<IVulkanRenderTarget*>(static_cast<IRenderTarget*>(target.get()));
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(target->nImages(), 1u);
        EXPECT_EQ(side->nImages(), 1u);
        EXPECT_EQ(target->format(), vk::Format::eR8G8B8A8Unorm);
        EXPECT_EQ(side->format(), vk::Format::eR8G8B8A8Unorm);
        EXPECT_EQ(target->extent2D(), vk::Extent2D(64, 32));
        EXPECT_EQ(side->extent2D(), vk::Extent2D(64, 32));
        for (vk::Semaphore s : {vk::Semaphore(), semaphore.get()}) {
            const vk::ResultValue<uint32_t> own = target->nextImageIndex(s);
            const vk::ResultValue<uint32_t> through = side->nextImageIndex(s);
            EXPECT_EQ(own.result, vk::Result::eSuccess);
            EXPECT_EQ(own.value, 0u);
            EXPECT_EQ(through.result, vk::Result::eSuccess);
            EXPECT_EQ(through.value, 0u);
        }
        EXPECT_FALSE(side->renderPass());
        EXPECT_EQ(side->getGraphicsPipelineMap(), nullptr);
        submit(*target, nullptr, nullptr, LoadAction::Clear);
        EXPECT_TRUE(side->renderPass());
        EXPECT_EQ(side->renderPass(), target->renderPass());
        EXPECT_TRUE(side->framebuffer(0));
        EXPECT_EQ(side->framebuffer(0), target->framebuffer(0));
        EXPECT_NE(side->getGraphicsPipelineMap(), nullptr);
        EXPECT_EQ(side->getGraphicsPipelineMap(), target->getGraphicsPipelineMap());
    }
    // Nothing waited on or signalled the semaphore: destroying it now is fine for the layer.
}

TEST_F(VulkanRenderTextureTest, PassesAreNotPresentingAndNeedAnOwner)
{
    auto target = renderTexture(8, 8, Access::None);
    std::unique_ptr<IRenderPass> pass = target->createRenderPassImpl();
    auto* vulkanPass = dynamic_cast<VulkanRenderPass*>(pass.get());
    ASSERT_NE(vulkanPass, nullptr);
    EXPECT_FALSE(vulkanPass->props().presentable);
    EXPECT_EQ(vulkanPass->props().finalLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    EXPECT_EQ(vulkanPass->props().format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(pass->target(), target);

    VulkanRenderTexture unowned(backend, {target->vulkanTexture(), RenderTextureId(), {}});
    EXPECT_THROW(unowned.createRenderPassImpl(), std::bad_weak_ptr);
}

TEST_F(VulkanRenderTextureTest, ANewSizeIsRefusedAndTheTextureKeepsItsOwn)
{
    auto target = renderTexture(64, 32, Access::Write);
    EXPECT_EQ("Unable to resize render target to 128 64: VulkanRenderTexture: a render texture keeps its "
              "texture's size 64x32, not 128x64",
              thrownText([&] { target->setSize({128, 64}); }));
    EXPECT_EQ(target->size(), glm::ivec2(64, 32));
    EXPECT_EQ(target->extent2D(), vk::Extent2D(64, 32));
}

} // namespace
