// Test controls of the stand-in text and error objects: the objects a system call would hand
// the library, including the odd ones.
#pragma once

#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"

#include <string>

namespace Veyr::MacStandIn {

// A text that has no UTF-8 form.
MacRef<MacPlatform::MacText> makeTextWithoutUtf8();

// An error with the description.
MacRef<MacPlatform::MacError> makeError(const std::string& description);
// An error with no description at all, and one whose description has no UTF-8 form.
MacRef<MacPlatform::MacError> makeErrorWithoutDescription();
MacRef<MacPlatform::MacError> makeErrorWithoutUtf8Description();

} // namespace Veyr::MacStandIn
