// The graphics adapter a process renders on. On Linux and macOS it carries no data, so every
// two adapters compare equal and the compositor's same-adapter check always passes.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <VeyrClient.h>

#include <cstdint>
#include <type_traits>

namespace Veyr {

// The form the compositor's shared memory holds; one unused byte on these platforms.
struct VEYR_EXPORT SharedMemAdapterId {
    uint8_t unused = 0;
};
static_assert(sizeof(SharedMemAdapterId) == 1, "the compositor's shared memory keeps one byte");
static_assert(std::is_trivially_copyable<SharedMemAdapterId>::value, "copied into shared memory as bytes");

class VEYR_EXPORT AdapterId {
public:
    AdapterId() = default;
    explicit AdapterId(const Veyr_AdapterId&) {}
    explicit AdapterId(const SharedMemAdapterId&) {}

    // Both leave the record as the caller made it: there is nothing to write.
    void toZENQ(Veyr_AdapterId&) const {}
    void toSharedMem(SharedMemAdapterId&) const {}

    bool operator==(const AdapterId&) const { return true; }
    bool operator!=(const AdapterId&) const { return false; }
};

// "Adapter(?)".
VEYR_EXPORT void append(Details::TextBuilder& b, const AdapterId& id);

} // namespace Veyr
