// Carrying texts and errors between std::string and the system's text and error objects, and
// the system's time values into std::chrono.
#pragma once

#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"
#include "common/macos/Timebase.h"

#include <chrono>
#include <string>

namespace Veyr {

// An owned text from UTF-8; a null pointer is the empty text. Throws the not-null failure
// for bytes that are not valid UTF-8.
MacRef<MacPlatform::MacText> toNSString(const char* text);
MacRef<MacPlatform::MacText> toNSString(const std::string& text);

// The text in UTF-8; empty for null, and for a text without a UTF-8 form.
std::string fromNSString(const MacPlatform::MacText* text);

// The error's description; "nil error" for null, "error with no description" when it has none.
std::string errorStr(const MacPlatform::MacError* error);

// Nothing for null; otherwise throws the description, after "<what>: " when what is given.
void checkError(const MacPlatform::MacError* error, const char* what);

// The time in microseconds, truncated toward zero. Throws "Indefinite cvtime" for a time
// without value, and for a scale of 0 or a result beyond the range of the duration.
std::chrono::microseconds toChrono(const MacPlatform::DisplayLinkTime& time);

// The stamp's host time in nanoseconds through the system's timebase. Throws
// "mach_timebase_info failed: <code>" when the timebase cannot be read, and for a result
// beyond the range of the duration.
std::chrono::nanoseconds toChrono(const MacPlatform::DisplayLinkTimeStamp& stamp);

} // namespace Veyr
