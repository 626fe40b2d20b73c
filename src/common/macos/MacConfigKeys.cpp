// The macOS flavour's public key list and platform defaults, checked at compile time against
// the counts the C interface relies on.
#include "common/macos/MacConfigKeys.h"

#include "common/PublicConfigKeyList.h"

namespace Veyr {

namespace Details {
int32_t compositorDrawTimerBufferUSPlatformDefault() { return 5000; }
int32_t compositorDistortionMeshNumColsPlatformDefault() { return 25; }
int32_t compositorDistortionMeshNumRowsPlatformDefault() { return 25; }
float compositorSupersampleFactorPlatformDefault() { return 1.0f; }
} // namespace Details

namespace {

// This platform's keys of the shared list, in its order.
#define VEYR_LINUX_KEY(id)
#define VEYR_MAC_KEY(id) VEYR_PUBLIC_KEY(id),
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

static_assert(countOf(kEntries, ConfigValueType::Bool) == 57, "57 bool keys");
static_assert(countOf(kEntries, ConfigValueType::Int) == 38, "38 int keys");
static_assert(countOf(kEntries, ConfigValueType::Float) == 36, "36 float keys");
static_assert(countOf(kEntries, ConfigValueType::String) == 24, "24 string keys");
static_assert(excludes(kEntries, ConfigKeys::disableDX11) && excludes(kEntries, ConfigKeys::disableVulkan) &&
                  excludes(kEntries, ConfigKeys::renderDisableDrm),
              "the backend switches of the other platforms stay out of the public list");
static_assert(Details::namesUnique(kEntries), "key names are unique");

} // namespace

} // namespace Veyr
