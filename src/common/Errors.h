// Exception types, the text of the exception in flight, and the small checks that the rest of
// the library calls (error codes, bounds).
#pragma once

#include "common/CxxStandard.h"

#include "VeyrClient.h"
#include "common/Exported.h"
#include "common/ThrowStream.h"

#include <cstdint>
#include <exception>
#include <string>

namespace VeyrPublic {

// Carries a public error code; the code is the information, what() is fixed.
class VEYR_EXPORT Exception : public std::exception {
public:
    explicit Exception(Veyr_ErrorCode code) : code_(code) {}
    const char* what() const noexcept override { return "Veyr API Exception"; }
    Veyr_ErrorCode code() const { return code_; }

private:
    Veyr_ErrorCode code_;
};

} // namespace VeyrPublic

namespace Veyr {

class VEYR_EXPORT BadOptionalAccess : public std::exception {
public:
    const char* what() const noexcept override { return message_; }

private:
    const char* message_ = "Attempt to access value of a disengaged optional object";
};

// The text of the exception being handled; never throws, whatever was thrown.
VEYR_EXPORT std::string CurrentExceptionMessage();

// Last resort of a worker thread: logs the exception in flight, waits 100 ms and exits with 123.
[[noreturn]] VEYR_EXPORT void LogFatalException(const std::string& place);

// Throws "<name>: <error text>" unless the code is 0.
VEYR_EXPORT void CheckError(Veyr_ErrorCode code, const char* name);

// Logs a Warning "<name>: <error text>" unless the code is 0 or among the ignored codes.
VEYR_EXPORT void WarnErrorImpl(Veyr_ErrorCode code, const char* name, const Veyr_ErrorCode* ignored, size_t ignoredCount);

namespace Details {
// Exclusive form: index < size. Inclusive form: index <= size.
VEYR_EXPORT void checkBounds(uint64_t index, uint64_t size, bool inclusive = false);
} // namespace Details

} // namespace Veyr
