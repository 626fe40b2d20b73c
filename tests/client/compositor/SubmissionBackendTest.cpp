// ctest-labels: unit
// The submission tests' backend gives render textures whose records another process can use:
// magic, index and a socket that really serves the texture's memory.
#include "client/compositor/SubmissionBackend.h"

#include "common/AppLifecycleManager.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Veyr;
using namespace VeyrTest;

TEST(SubmissionBackendTest, RenderTexturesCarryRecordsThatImport)
{
    TempHome home;
    PortsDirSetting ports(home.path() + "/");
    AppLifecycleManager alm(false);
    {
        auto backend = std::make_shared<SubmissionBackend>(alm);
        auto texture = backend->createRenderTexture(64, 32, SharedTextureAccess::Write, {}, {});
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->getTexture()->size(), glm::ivec2(64, 32));

        const RenderTextureIdSharedMem record = texture->id().toSharedMem();
        unsigned char bytes[128];
        std::memcpy(bytes, &record, sizeof bytes);
        EXPECT_EQ(bytes[0], 'R');
        EXPECT_EQ(bytes[1], 'T');
        EXPECT_EQ(bytes[2], 0);
        EXPECT_NE(bytes[3], 0);
        EXPECT_EQ(record.getPath().rfind(home.path() + "/", 0), 0u) << record.getPath();

        // What the compositor does with the record: fetch the memory and read it.
        RenderTextureId imported(alm, record);
        ASSERT_TRUE(imported.isValid());
        EXPECT_EQ(imported.getDeviceMemorySize(), kTextureMemorySize);
        FileDescriptor memory = imported.leak();
        Mapping mapping(memory.get(), kTextureMemorySize);
        ASSERT_TRUE(mapping.valid());
        EXPECT_EQ(mapping.patternMismatches(), 0u);

        // A size the device does not hold is refused, not made.
        EXPECT_FALSE(backend->createRenderTexture(0, 32, SharedTextureAccess::Write, {}, {}));
        EXPECT_FALSE(backend->createRenderTexture(64, SubmissionBackend::kMaxSide + 1, SharedTextureAccess::Write, {}, {}));
        backend->knobs.noRenderTexture = true;
        EXPECT_FALSE(backend->createRenderTexture(64, 32, SharedTextureAccess::Write, {}, {}));
    }
}
