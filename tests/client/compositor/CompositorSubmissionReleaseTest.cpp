// ctest-labels: unit
// What submission lets go of, and when: the render textures of deleted layers and the meshes of
// bounds no longer used, each only after a fence that covers the last frame that drew with it.
#include "SubmissionFixture.h"

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace VeyrTest;
using Veyr::LogLevel;

namespace {

using SubmissionReleaseTest = SubmissionFixture;

size_t liveMeshes(const SubmissionBackend& backend)
{
    return size_t(std::count_if(backend.meshes.begin(), backend.meshes.end(),
                                [](const auto& mesh) { return !mesh.expired(); }));
}

Veyr_TextureBounds boundsNumber(int n)
{
    return {0, 0, 0.5f + float(n) / 1024.0f, 1};
}

// Deleted layers used to keep their render textures until the client went.
TEST_F(SubmissionReleaseTest, DeletedLayerTexturesGoAfterTheNextFence)
{
    const int32_t first = ready();
    const int32_t second = createLayer().layerId;
    ASSERT_EQ(submit(submitInfo(first, &gl_, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(submit(submitInfo(first, &gl_, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(backend_->renderTexturesMade, 4);
    auto secondBlock = block(1);

    // Deleting touches no graphics state: any thread may do it.
    backend_->journal->clear();
    ASSERT_EQ(client_->deleteLayer(first), Veyr_ErrorCode_None);
    EXPECT_EQ(*backend_->journal, SubmissionJournal{});

    // The next group's fence covers every frame of the deleted layer; its textures go after it,
    // passes before textures, buffer 1 before 0, right before left.
    ASSERT_EQ(submit(submitInfo(second, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_EQ(*backend_->journal,
              (SubmissionJournal{"cacheState", "pass 4 gone", "pass 5 gone", "fence 2 waited", "pass 3 gone",
                                 "texture 3 gone", "pass 2 gone", "texture 2 gone", "pass 1 gone", "texture 1 gone",
                                 "pass 0 gone", "texture 0 gone", "fence 2 gone", "restoreState"}));
    EXPECT_EQ(secondBlock->index(), 1) << "the group was published";

    // Deleting the other as well: nothing of either is left after the client's next fence, and
    // a new layer gets textures of its own.
    ASSERT_EQ(client_->deleteLayer(second), Veyr_ErrorCode_None);
    const int32_t third = createLayer().layerId;
    ASSERT_EQ(submit(submitInfo(third, &gl_, &gl_)), Veyr_ErrorCode_None);
    for (int n = 0; n < 6; ++n)
        EXPECT_TRUE(backend_->renderTextures[size_t(n)].expired()) << "texture " << n;
    EXPECT_EQ(backend_->renderTexturesMade, 8);
}

// The same with a group left to the render-pose wait: the textures stay behind its fence.
TEST_F(SubmissionReleaseTest, DeletedLayerTexturesStayBehindAPendingFence)
{
    Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(true);
    backend_->knobs.deferringFences = true;
    const int32_t first = ready();
    const int32_t second = createLayer().layerId;
    ASSERT_EQ(submit(submitInfo(first, &gl_, &gl_)), Veyr_ErrorCode_None);
    ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    ASSERT_EQ(client_->deleteLayer(first), Veyr_ErrorCode_None);
    ASSERT_EQ(submit(submitInfo(second, &gl_, &gl_)), Veyr_ErrorCode_None);
    EXPECT_FALSE(backend_->renderTextures[0].expired()) << "the deferred group's fence was not waited for yet";

    backend_->journal->clear();
    ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"fence 1 waited", "pass 1 gone", "texture 1 gone", "pass 0 gone",
                                                     "texture 0 gone", "fence 1 gone"}));
}

// Each distinct bounds used to add a mesh for good. A steady application makes its meshes once;
// bounds that keep changing hold at most eight, the least recently used dropped first.
TEST_F(SubmissionReleaseTest, MeshesOfTheLastEightBounds)
{
    const int32_t id = ready();
    for (int frame = 0; frame < 50; ++frame)
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(0), boundsNumber(1))), Veyr_ErrorCode_None);
    EXPECT_EQ(backend_->meshes.size(), 2u) << "a steady application makes no mesh again";

    // Bounds 0 to 7 fill the cache; using 0 again makes 1 the least recently used.
    for (int n = 2; n < 8; ++n)
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(n), boundsNumber(n))), Veyr_ErrorCode_None);
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(0), boundsNumber(0))), Veyr_ErrorCode_None);
    ASSERT_EQ(backend_->meshes.size(), 8u);
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(8), boundsNumber(8))), Veyr_ErrorCode_None);
    EXPECT_EQ(backend_->meshes.size(), 9u);
    EXPECT_TRUE(backend_->meshes[1].expired()) << "bounds 1 were dropped";
    EXPECT_FALSE(backend_->meshes[0].expired());
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(0), boundsNumber(0))), Veyr_ErrorCode_None);
    EXPECT_EQ(backend_->meshes.size(), 9u) << "bounds 0 were kept";

    for (int n = 100; n < 400; ++n)
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(n), boundsNumber(n + 1000))), Veyr_ErrorCode_None);
    EXPECT_LE(liveMeshes(*backend_), 8u);
}

// A mesh the cache drops goes only after a fence that covers the copies drawn with it: the
// group's, the pending one the render-pose wait waits for, or, when copies complete no group,
// one of the cache's own once more than eight are waiting.
TEST_F(SubmissionReleaseTest, DroppedMeshesWaitForAFence)
{
    Veyr::Config<Veyr::ConfigKeys::compositorClientSyncSubmit>::set(true);
    backend_->knobs.deferringFences = true;
    const int32_t id = ready();
    for (int n = 0; n < 8; ++n) {
        ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(n), boundsNumber(n))), Veyr_ErrorCode_None);
        ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    }
    backend_->journal->clear();
    ASSERT_EQ(submit(submitInfo(id, &gl_, &gl_, boundsNumber(8), boundsNumber(8))), Veyr_ErrorCode_None);
    EXPECT_FALSE(backend_->meshes[0].expired()) << "dropped, but its frame's fence is still pending";
    ASSERT_EQ(client_->waitForRenderPose(nullptr), Veyr_ErrorCode_None);
    EXPECT_TRUE(backend_->meshes[0].expired());
    EXPECT_EQ(*backend_->journal, (SubmissionJournal{"cacheState", "pass 0 gone", "pass 1 gone", "restoreState",
                                                     "fence 8 waited", "mesh gone", "fence 8 gone"}));

    // Left eyes alone complete no group and wait for no fence (nor read the key).
    backend_->journal->clear();
    for (int n = 20; n < 28; ++n)
        ASSERT_EQ(submit(submitInfo(id, &gl_, nullptr, boundsNumber(n))), Veyr_ErrorCode_None);
    EXPECT_EQ(std::count(backend_->journal->begin(), backend_->journal->end(), "mesh gone"), 0);
    ASSERT_EQ(submit(submitInfo(id, &gl_, nullptr, boundsNumber(28))), Veyr_ErrorCode_None);
    EXPECT_EQ(std::count(backend_->journal->begin(), backend_->journal->end(), "fence 9 waited"), 1);
    EXPECT_EQ(std::count(backend_->journal->begin(), backend_->journal->end(), "mesh gone"), 9);
}

} // namespace
