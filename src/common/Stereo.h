// One value per eye, the left eye's first.
#pragma once

#include "common/CxxStandard.h"

#include <VeyrClient.h>

namespace Veyr {

// Any eye value but Left selects the right one.
template <class T>
struct Stereo {
    T left{};
    T right{};

    T& operator[](Veyr_Eye eye) { return eye == Veyr_Eye_Left ? left : right; }
    const T& operator[](Veyr_Eye eye) const { return eye == Veyr_Eye_Left ? left : right; }
};

} // namespace Veyr
