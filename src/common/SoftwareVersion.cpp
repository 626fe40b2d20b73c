// Version comparison and printing.
#include "common/SoftwareVersion.h"

#include <ostream>

namespace Veyr {

// Compares versions and prints them as major.minor.build. Compatibility depends on the argument
// order: 1.4 against 1.2 passes, 1.2 against 1.4 does not. Equality also counts the build, so
// 1.0.1 and 1.0.2 are compatible yet unequal.
bool SoftwareVersion::areCompatible(const SoftwareVersion& a, const SoftwareVersion& b, bool /*allowIncompatible*/)
{
    return a.major == b.major && a.minor >= b.minor;
}

bool operator==(const SoftwareVersion& a, const SoftwareVersion& b)
{
    return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

bool operator!=(const SoftwareVersion& a, const SoftwareVersion& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const SoftwareVersion& v)
{
    return os << v.major << "." << v.minor << "." << v.build;
}

} // namespace Veyr
