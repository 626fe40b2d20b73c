// The one way the headset client turns an exception inside one of its operations into a
// logged error.
#pragma once

#include "common/Errors.h"
#include "common/Log.h"

#include <VeyrClient.h>

#include <type_traits>

namespace Veyr {

// Runs an operation and gives what it gives. An exception is logged at Error level as the
// prefix followed by its message, and the operation then gives UnknownError when it gives an
// error code, else an empty value (a null pointer, an empty Optional, nothing).
template <class Prefix, class Operation>
auto caught(const Prefix& prefix, Operation&& operation) -> decltype(operation())
{
    using Result = decltype(operation());
    try {
        return operation();
    } catch (...) {
        Log(LogLevel::Error) << prefix << CurrentExceptionMessage();
        if constexpr (std::is_same_v<Result, Veyr_ErrorCode>)
            return Veyr_ErrorCode_UnknownError;
        else
            return Result();
    }
}

} // namespace Veyr
