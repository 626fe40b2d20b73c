// Text objects that hold UTF-8 and refuse bytes that are not, and error objects with an
// optional description.
#include "common/macos/MacText.h"
#include "platform/macos/standin/TextControls.h"

#include <cstring>
#include <optional>

namespace Veyr {

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut sequences.
bool isValidUtf8(const unsigned char* s, size_t length)
{
    // An empty input never enters the loop and counts as valid.
    size_t i = 0;
    while (i < length) {
        const unsigned char c = s[i];
        // extra is the number of continuation bytes that c calls for. low and high bound the first
        // of them, which is where the forbidden ranges behind E0, ED, F0 and F4 are cut off.
        size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            ++i;
            // C0 and C1 match no branch and are refused, since they could only start an overlong
            // two-byte form.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 80 80 would be an overlong zero, so the byte after E0 starts at A0. ED A0 80
            // would be U+D800, the first surrogate, so the byte after ED ends at 9F.
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte. For E2 82 alone, i is 0 and both
        // extra and length are 2, so the input is refused before s[2] is read.
        if (i + extra >= length)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = s[i + k];
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

class StandInText final : public MacPlatform::MacText {
public:
    explicit StandInText(std::optional<std::string> utf8) : utf8_(std::move(utf8)) {}
    const char* utf8() const override { return utf8_ ? utf8_->c_str() : nullptr; }

private:
    // Absent makes utf8() return null; an empty string is still a text and gives a pointer to its
    // terminator.
    std::optional<std::string> utf8_;
};

class StandInError final : public MacPlatform::MacError {
public:
    explicit StandInError(MacRef<MacPlatform::MacText> description) : description_(std::move(description)) {}
    const MacPlatform::MacText* description() const override { return description_.get(); }

private:
    MacRef<MacPlatform::MacText> description_;
};

} // namespace

namespace MacPlatform::Text {

MacText* fromUtf8(const char* bytes)
{
    if (!bytes)
        return nullptr;
    const size_t length = std::strlen(bytes);
    if (!isValidUtf8(reinterpret_cast<const unsigned char*>(bytes), length))
        return nullptr;
    // The caller takes over the reference to the new text.
    return makeMacObject<StandInText>(std::string(bytes, length)).release();
}

} // namespace MacPlatform::Text

namespace MacStandIn {

MacRef<MacPlatform::MacText> makeTextWithoutUtf8() { return makeMacObject<StandInText>(std::nullopt); }

MacRef<MacPlatform::MacError> makeError(const std::string& description)
{
    return makeMacObject<StandInError>(makeMacObject<StandInText>(description));
}

MacRef<MacPlatform::MacError> makeErrorWithoutDescription() { return makeMacObject<StandInError>(nullptr); }

MacRef<MacPlatform::MacError> makeErrorWithoutUtf8Description()
{
    return makeMacObject<StandInError>(makeTextWithoutUtf8());
}

} // namespace MacStandIn

} // namespace Veyr
