// An answer of the headset object together with its error: the form a record copy or a
// query result takes when the error must travel with the value.
#pragma once

#include "common/CxxStandard.h"

#include <VeyrClient.h>

namespace VeyrPublic {

template <class T>
struct Result {
    Veyr_ErrorCode error = Veyr_ErrorCode_None;
    T value{};
};

} // namespace VeyrPublic
