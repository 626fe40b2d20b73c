// Three-number version of a runtime component, and the compatibility rule between the
// library and the runtime service.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace Veyr {

struct SoftwareVersion {
    int32_t major;
    int32_t minor;
    int32_t build;

    // True when the majors are equal and the first minor is at least the second; the build
    // number plays no part. The third argument is kept for callers; it does not relax the rule.
    static bool areCompatible(const SoftwareVersion& a, const SoftwareVersion& b, bool allowIncompatible);
};

bool operator==(const SoftwareVersion& a, const SoftwareVersion& b);
bool operator!=(const SoftwareVersion& a, const SoftwareVersion& b);
std::ostream& operator<<(std::ostream& os, const SoftwareVersion& v);

namespace Ver::Software {
// The version of this library.
inline constexpr SoftwareVersion version{1, 0, 1};
} // namespace Ver::Software

} // namespace Veyr
