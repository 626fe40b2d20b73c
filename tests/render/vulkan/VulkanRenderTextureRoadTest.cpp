// ctest-labels: vulkan
// The road of a submitted frame between two processes on lavapipe, the validation layer on in
// both: this process wraps an application texture, draws it into an exported render texture
// and releases the pass; its own binary, started again, imports that texture through the
// record's socket, draws it onto a render texture of its own and sends back what it reads.
#include "ServerClientCommon/RawPeer.h"
#include "render/RenderTextureIdSharedMem.h"
#include "render/RenderTextureTestSupport.h"
#include "support/ChildProcess.h"
#include "support/VulkanExtensionPointers.h"
#include "support/VulkanRenderTextureFixture.h"

#include <cstring>
#include <iostream>

using namespace Veyr;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 32;

std::string toHex(const void* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The importing process: a fixture device of its own, driven by the parent's commands on
// standard input. Not a test of its own; its failures and the layer's errors are counted with
// GoogleTest's record of failures outside a test and reported to the parent.
class Importer : public VeyrTest::VulkanRenderTextureFixture {
public:
    void TestBody() override {}

    void run()
    {
        SetUp();
        if (!HasFatalFailure())
            serve();
        TearDown();
    }

private:
    void serve()
    {
        auto own = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
        std::shared_ptr<IRenderTexture> imported;
        std::shared_ptr<IEntity> quad;
        for (std::string line; std::getline(std::cin, line);) {
            if (line.rfind("import ", 0) == 0) {
                // The 128-byte record a layer block carries, as the parent wrote it.
                const std::vector<uint8_t> bytes = fromHex(line.substr(7));
                RenderTextureIdSharedMem record;
                EXPECT_EQ(sizeof record, bytes.size());
                std::memcpy(&record, bytes.data(), std::min(sizeof record, bytes.size()));
                imported = backend->getSharedRenderTexture(RenderTextureId(alm, record), SharedTextureAccess::Read);
                quad = texturedQuad(imported->getTexture());
                const glm::ivec2 size = imported->size();
                VeyrTest::answerParent("imported " + std::to_string(size.x) + "x" + std::to_string(size.y));
            } else if (line == "draw") {
                submit(*own, camera(), quad, LoadAction::Discard);
                const std::vector<uint8_t> pixels = readBack(*own);
                VeyrTest::answerParent(toHex(pixels.data(), pixels.size()));
            } else if (line == "finish") {
                break;
            }
        }
    }
};

VEYR_CHILD_MAIN(RenderTextureImporter)
{
    try {
        Importer importer;
        importer.run();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "importer: " << e.what();
    }
    std::cout.flush();
    VeyrTest::answerParent(::testing::Test::HasFailure() ? "importer failed (its output says why)"
                                                         : "importer passed, layer silent");
}

class VulkanRenderTextureRoadTest : public VeyrTest::VulkanRenderTextureFixture {
protected:
    std::vector<uint8_t> expected(uint8_t seed) const
    {
        std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = pattern(i, seed);
        return out;
    }

    VeyrTest::TempDir ports; // short: a socket path holds at most 108 bytes
    VeyrTest::PortsDirSetting portsSetting{ports.path + "/"};
};

TEST_F(VulkanRenderTextureRoadTest, AnotherProcessSamplesEachSubmittedFrame)
{
    AppTexture first = appTexture(kWidth, kHeight, 0);
    AppTexture second = appTexture(kWidth, kHeight, 101);
    auto target = renderTexture(kWidth, kHeight, SharedTextureAccess::Write);
    auto view = camera();
    auto quad = texturedQuad(nullptr);
    auto submitApplicationTexture = [&](const AppTexture& app) {
        quad->setTexture(backend->createTextureFromPointer(app.record.header));
        submit(*target, view, quad, LoadAction::Discard);
    };

    submitApplicationTexture(first);
    VeyrTest::ChildProcess importer("RenderTextureImporter");
    const RenderTextureIdSharedMem record = target->id().toSharedMem();
    importer.send("import " + toHex(&record, sizeof record));
    ASSERT_EQ("imported 64x32", importer.answer());
    importer.send("draw");
    EXPECT_EQ("", VeyrTest::differingRows(fromHex(importer.answer()), expected(0), kWidth));

    // The same entity with the application's next texture; the importer keeps its import.
    submitApplicationTexture(second);
    importer.send("draw");
    EXPECT_EQ("", VeyrTest::differingRows(fromHex(importer.answer()), expected(101), kWidth));

    importer.send("finish");
    EXPECT_EQ("importer passed, layer silent", importer.answer());
    EXPECT_EQ(0, importer.wait());
}

} // namespace
