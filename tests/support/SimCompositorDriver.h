// The Vulkan driver of a simulated compositor run inside a test process: the loader is pointed
// at lavapipe for the whole program, before its first test (support/ProgramEnv.h), since the
// compositor itself changes no environment and the test's library threads run by the time it
// starts. A header that starts one in-process includes this.
#pragma once

#include "support/ProgramEnv.h"

namespace VeyrTest::SimCompositorDriverDetail {

inline const bool lavapipePinned = programEnvironment("VK_ICD_FILENAMES", VEYR_LAVAPIPE_MANIFEST);

} // namespace VeyrTest::SimCompositorDriverDetail
