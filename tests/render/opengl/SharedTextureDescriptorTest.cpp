// ctest-labels: gl vulkan
// A render texture whose exporter hands over a pipe instead of texture memory: refused when the
// id is imported, before the Vulkan or the GL backend sees the descriptor.
#include "ServerClientCommon/RemoteResponder.h"
#include "render/opengl/linux/BackendOGLEGL.h"
#include "render/opengl/BackendOGL.h"
#include "render/RenderTextureTestSupport.h"
#include "support/Thrown.h"
#include "support/VulkanRenderTextureFixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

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
