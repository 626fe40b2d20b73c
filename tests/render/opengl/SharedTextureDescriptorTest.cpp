// ctest-labels: gl vulkan
// A render texture whose exporter hands over a pipe instead of texture memory, or memory shorter
// than it claims: refused when the id is imported, before the Vulkan or the GL backend sees the
// descriptor.
#include "ServerClientCommon/RemoteResponder.h"
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/BackendOGL.h"
#include "render/RenderTextureTestSupport.h"
#include "support/Eventually.h"
#include "support/Thrown.h"
#include "support/VulkanRenderTextureFixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;
using namespace std::chrono_literals;
using VeyrTest::thrownText;

namespace {

std::string& exporterPath()
{
    static std::string path;
    return path;
}

using SharedTextureDescriptorTest = VeyrTest::VulkanRenderTextureFixture;

} // namespace

// Pins an import that handed a pipe's read end to the backends: the driver's import read from
// it and blocked the importing thread until the exporter wrote into it (for ever, had it not).
TEST_F(SharedTextureDescriptorTest, APipeIsRefusedBeforeEitherBackendImportsIt)
{
    std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
    ASSERT_TRUE(made);
    std::shared_ptr<IRenderingBackend> gl(std::move(made));
    // In the process's own home, which goes with the process.
    exporterPath() = std::string(std::getenv("HOME")) + "/exporter";

    std::atomic<int> served{-1};
    auto exporter = VeyrTest::exporterPassing(alm, [] { return exporterPath(); }, served);
    ASSERT_TRUE(exporter.hasValue());
    const RenderTextureIdSharedMem record = VeyrTest::makeRecord('R', 'T', 1, exporterPath());

    const std::pair<const char*, IRenderingBackend*> backends[] = {{"Vulkan", backend.get()}, {"GL", gl.get()}};
    for (const auto& entry : backends) {
        SCOPED_TRACE(entry.first);
        IRenderingBackend* importer = entry.second;
        auto ends = Veyr::pipe();
        served = ends.first.get();
        // The import runs on this thread, where the GL backend's context is current; a watchdog
        // ends the pipe should the import block on it, so that the test ends either way.
        std::promise<void> finished;
        std::future<void> importDone = finished.get_future();
        std::atomic<bool> blocked{false};
        std::thread watchdog([&] {
            if (importDone.wait_for(5s) != std::future_status::ready) {
                blocked = true;
                ends.second.reset(); // the end of the pipe ends a read that blocked on it
            }
        });
        const std::string thrown = thrownText([&] {
            importer->getSharedRenderTexture(RenderTextureId(alm, record), SharedTextureAccess::Read);
        });
        finished.set_value();
        watchdog.join();
        EXPECT_FALSE(blocked) << "the import blocked on the pipe";
        EXPECT_EQ(thrown, "Invalid shared texture descriptor: a pipe or FIFO");
    }
}

namespace {

std::string& shortExporterPath()
{
    static std::string path;
    return path;
}

} // namespace

// Pins an import of a memory file shorter than the memory its reply claims: both backends took
// it, and the first clear of the texture ended the process with SIGBUS past the file's end.
TEST_F(SharedTextureDescriptorTest, MemoryShorterThanItsClaimIsRefusedOnBothBackends)
{
    std::unique_ptr<IRenderingBackend> made = makeEGLNoDisplayBackend(alm);
    ASSERT_TRUE(made);
    std::shared_ptr<IRenderingBackend> gl(std::move(made));
    shortExporterPath() = std::string(std::getenv("HOME")) + "/short-exporter";

    // Real lavapipe memory, and a file of its first page alone: what each driver looks for at
    // the start of its memory is there, the rest is not.
    constexpr int kSide = 256;
    auto exported = renderTexture(kSide, kSide, SharedTextureAccess::Write);
    ASSERT_TRUE(exported);
    const uint64_t claimed = exported->id().getDeviceMemorySize();
    ASSERT_GT(claimed, 4096u);
    FileDescriptor whole = exported->vulkanTexture()->exportTexture();
    std::string firstPage(4096, '\0');
    ASSERT_EQ(::pread(whole.get(), &firstPage[0], firstPage.size(), 0), ssize_t(firstPage.size()));
    FileDescriptor shortMemory(::memfd_create("veyr-short-texture", MFD_CLOEXEC));
    ASSERT_TRUE(shortMemory.valid());
    ASSERT_EQ(::pwrite(shortMemory.get(), firstPage.data(), firstPage.size(), 0), ssize_t(firstPage.size()));

    std::atomic<int> served{-1};
    auto exporter = RemoteResponder::make(alm, {[] { return shortExporterPath(); }, [](const std::string&) {}});
    ASSERT_TRUE(exporter.hasValue());
    exporter->setCallback([&](MemBuf<unsigned char const>, FileDescriptor) {
        RemoteResponse response;
        response.payload = VeyrTest::makeReply('A', 7, claimed, kSide, kSide);
        response.passFd = served;
        return response;
    });
    const RenderTextureIdSharedMem record = VeyrTest::makeRecord('R', 'T', 1, shortExporterPath());
    const struct stat shortFile = VeyrTest::fileIdentity(shortMemory.get());

    const std::pair<const char*, IRenderingBackend*> backends[] = {{"Vulkan", backend.get()}, {"GL", gl.get()}};
    for (const auto& entry : backends) {
        SCOPED_TRACE(entry.first);
        IRenderingBackend* importer = entry.second;
        // The whole memory, through the same exporter, is taken and cleared.
        served = whole.get();
        std::shared_ptr<IRenderTexture> imported;
        auto import = [&] {
            imported = importer->getSharedRenderTexture(RenderTextureId(alm, record), SharedTextureAccess::ReadWrite);
        };
        ASSERT_EQ(thrownText(import), "<no exception>");
        ASSERT_TRUE(imported);
        imported->setClearColor(glm::vec4(0.f, 1.f, 0.f, 1.f));
        imported->createRenderPass(importer->createCamera(glm::mat4(1.f), {}), nullptr)->draw(LoadAction::Clear);
        imported.reset();

        // Its first page alone is refused before either backend maps it; the process lives on.
        served = shortMemory.get();
        EXPECT_EQ(thrownText(import),
                  "Invalid shared texture: memory of 4096 bytes, deviceMemorySize " + std::to_string(claimed));
        // Drawing into it would fault: an import the check let through is dropped undrawn.
        EXPECT_FALSE(imported);
        imported.reset();
        EXPECT_TRUE(VeyrTest::eventually([&] { return VeyrTest::descriptorsOf(shortFile) == 1; }))
            << "the refused descriptor is closed";
    }
}
