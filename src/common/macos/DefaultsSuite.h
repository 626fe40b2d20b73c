// A named user-defaults suite of the logged-in user: text values by key, kept by the platform
// across processes. The configuration store holds its values in the suite "VEYR".
#pragma once

#include "common/macos/MacObject.h"
#include "common/macos/MacText.h"

#include <string>

namespace Veyr {

// Any thread, at any time; the platform serialises what it must.
class DefaultsSuite : public CountedMacObject<DefaultsSuite> {
public:
    // Made once per suite name; throws when the platform cannot provide the suite.
    static MacRef<DefaultsSuite> open(const std::string& suiteName);

    // The text stored under the key, holding one reference for the caller; null when the key
    // holds nothing or no text. Keys and values are the system's texts, so the conversion from
    // and to UTF-8, and its failure, stay with the caller.
    virtual MacPlatform::MacText* stringForKey(const MacPlatform::MacText& key) = 0;

    // Stores the text under the key. Throws the platform's failure when the suite refuses it.
    virtual void setString(const MacPlatform::MacText& key, const MacPlatform::MacText& value) = 0;
};

} // namespace Veyr
