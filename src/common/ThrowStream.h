// The library's way of raising an error: build the message with the log's append operators
// and throw it as a std::runtime_error when the statement ends.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <string>

namespace Veyr {

// Throws std::runtime_error whose what() is exactly the text.
[[noreturn]] VEYR_EXPORT void veyrThrow(std::string text);

// A hook kept for debugging builds; it does nothing.
VEYR_EXPORT void veyrError(const std::string& text);

namespace Details {

// Used only as a temporary, or as a local whose end of scope is the throw point; never stored.
class VEYR_EXPORT ThrowStream : public TextBuilder {
public:
    ThrowStream() = default;
    template <size_t N>
    explicit ThrowStream(const char (&literal)[N])
    {
        text.reserve(N > 256 ? N : 256);
        text.append(literal, N - 1);
    }
    explicit ThrowStream(const std::string& start) { text = start; }

    ThrowStream(ThrowStream&&) = delete;

    [[noreturn]] ~ThrowStream() noexcept(false) { veyrThrow(std::move(text)); }
};

} // namespace Details
} // namespace Veyr
