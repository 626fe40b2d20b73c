// ctest-labels: threads
// Text made on several threads at once, each on a backend of its own: the font registry is
// the one thing they share.
#include "RecordingBackend.h"
#include "TextTestSupport.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "render/FontRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace Veyr;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingMesh;
using VeyrTest::RecordingTexture;

namespace {

struct Made {
    std::vector<uint8_t> atlas;
    size_t vertices = 0;
};

TEST(TextMeshThreads, ThreadsOnTheirOwnBackendsGetTheSameText)
{
    VeyrTest::requireFont(VeyrTest::kFreeSansBold);
    VeyrTest::requireFont(VeyrTest::kDejaVuSans);
    VeyrTest::SettledLog log;
    // The second font draws the texts with a snowman, so threads also cross the fallback.
    FontRegistry::setFontPaths({VeyrTest::kFreeSansBold, VeyrTest::kDejaVuSans});
    AppLifecycleManager alm(false);
    const std::string texts[] = {"Veyr headset", "two\nlines", "snow \xE2\x98\x83 man"};

    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::vector<std::vector<Made>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto backend = std::make_shared<RecordingBackend>(alm, BackendType::NonHMD);
            backend->keepTextureImages = true;
            for (int round = 0; round < kRounds; ++round) {
                const std::string& text = texts[(t + round) % 3];
                auto entity = backend->createText(text, 20 + (round % 3), 1.f, glm::vec3(1.f));
                Made made;
                if (entity && entity->texture() && entity->mesh()) {
                    const auto& texture = dynamic_cast<const RecordingTexture&>(*entity->texture());
                    const Image& atlas = texture.images.at(0);
                    made.atlas.assign(atlas.getData(0, 0), atlas.getData(0, 0) + atlas.bytesPerLayer(0));
                    made.vertices = dynamic_cast<const RecordingMesh&>(*entity->mesh()).vertices.size();
                }
                results[static_cast<size_t>(t)].push_back(std::move(made));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // The same text at the same size is the same atlas whichever thread made it.
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            const Made& made = results[static_cast<size_t>(t)][static_cast<size_t>(round)];
            ASSERT_GT(made.vertices, 0u) << t << " " << round;
            for (int other = 0; other < kThreads; ++other) {
                for (int r = 0; r < kRounds; ++r) {
                    if ((other + r) % 3 != (t + round) % 3 || r % 3 != round % 3)
                        continue;
                    EXPECT_EQ(results[static_cast<size_t>(other)][static_cast<size_t>(r)].atlas, made.atlas);
                }
            }
        }
    }
    for (const auto& line : log.messages())
        EXPECT_EQ(line.first, LogLevel::Debug) << line.second;
}

} // namespace
