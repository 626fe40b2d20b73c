// The Linux library's public key list and platform defaults, checked at compile time against
// the counts the C interface relies on.
#include "common/linux/LinuxConfigKeys.h"

#include "common/PublicConfigKeyList.h"

namespace Veyr {

namespace Details {
int32_t compositorDrawTimerBufferUSPlatformDefault() { return 6000; }
int32_t compositorDistortionMeshNumColsPlatformDefault() { return 32; }
int32_t compositorDistortionMeshNumRowsPlatformDefault() { return 32; }
float compositorSupersampleFactorPlatformDefault() { return 0.8f; }
} // namespace Details

namespace {

// This platform's keys of the shared list, in its order.
#define VEYR_LINUX_KEY(id) VEYR_PUBLIC_KEY(id),
#define VEYR_MAC_KEY(id)
constexpr ConfigKeyEntry kEntries[kPublicConfigKeyCount] = {
#include "common/PublicConfigKeyEntries.inl"
};
#undef VEYR_LINUX_KEY
#undef VEYR_MAC_KEY

} // namespace

constexpr ConfigKeyList publicConfigKeys{kEntries, kPublicConfigKeyCount};

namespace {

using Details::countOf;
using Details::excludes;

static_assert(countOf(kEntries, ConfigValueType::Bool) == 61, "61 bool keys");
static_assert(countOf(kEntries, ConfigValueType::Int) == 40, "40 int keys");
static_assert(countOf(kEntries, ConfigValueType::Float) == 33, "33 float keys");
static_assert(countOf(kEntries, ConfigValueType::String) == 27, "27 string keys");
static_assert(excludes(kEntries, ConfigKeys::disableDX11) && excludes(kEntries, ConfigKeys::disableMetal),
              "the two backend switches stay out of the public list");
static_assert(Details::namesUnique(kEntries), "key names are unique");

} // namespace

} // namespace Veyr
