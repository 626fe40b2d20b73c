// A named user-defaults suite of the logged-in user: text values by key, kept by the platform
// across processes. The configuration store holds its values in the suite "VEYR".
#pragma once

#include "common/Optional.h"
#include "platform/macos/MacObject.h"

#include <string>

namespace Veyr {

// Any thread, at any time; the platform serialises what it must.
class DefaultsSuite : public CountedMacObject<DefaultsSuite> {
public:
    // Made once per suite name; throws when the platform cannot provide the suite.
    static MacRef<DefaultsSuite> open(const std::string& suiteName);

    // The text stored under the key; empty when the key holds nothing or no text.
    virtual Optional<std::string> stringForKey(const std::string& key) = 0;

    // Stores the text under the key. Throws the platform's failure when the suite refuses it.
    virtual void setString(const std::string& key, const std::string& value) = 0;
};

} // namespace Veyr
