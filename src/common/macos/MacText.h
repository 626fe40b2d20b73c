// Text and error objects of the system, as the conversions to and from std::string reach them.
#pragma once

#include "common/macos/MacObject.h"

namespace Veyr::MacPlatform {

// An immutable text.
class MacText : public CountedMacObject<MacText> {
public:
    // The text in UTF-8 with a terminating zero, valid while the object lives; null when the
    // text has no UTF-8 form.
    virtual const char* utf8() const = 0;
};

// A failure a system call reported.
class MacError : public CountedMacObject<MacError> {
public:
    // The error's description, borrowed from the error; null when it has none.
    virtual const MacText* description() const = 0;
};

namespace Text {

// A new text from zero-terminated UTF-8, holding one reference for the caller; null when the
// bytes are not valid UTF-8.
MacText* fromUtf8(const char* bytes);

} // namespace Text

} // namespace Veyr::MacPlatform
